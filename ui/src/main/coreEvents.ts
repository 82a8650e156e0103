// The main page's event wiring: dictation progress and the global hotkey.

import type { Listen, Unlisten } from '../bridge';
import type { CaptureEvent } from '../core/types';
import { createHotkeyHandler } from './hotkey';
import type { AppStore } from './store';

export interface CoreEventDeps {
  listen: Listen;
  startCapture(): Promise<unknown>;
  stopCapture(): Promise<unknown>;
}

export function handleCaptureEvent(store: AppStore, event: CaptureEvent): void {
  if (!event || typeof event.state !== 'string') return;
  store.setCapture(event.state);
  if (event.state === 'complete') {
    store.showToast('ok', 'Transcribed');
  } else if (event.state === 'error' && typeof event.error === 'string' && event.error !== '') {
    store.showToast('error', event.error);
  }
}

/** Subscribes once for the life of the root; the returned function undoes it. */
export function wireCoreEvents(store: AppStore, deps: CoreEventDeps): Unlisten {
  const onHotkey = createHotkeyHandler({
    start: deps.startCapture,
    stop: deps.stopCapture,
    onError: (text) => store.showToast('error', text),
  });
  const unlistenCapture = deps.listen('capture', (event) => handleCaptureEvent(store, event));
  const unlistenHotkey = deps.listen('hotkey', onHotkey);
  return () => {
    unlistenCapture();
    unlistenHotkey();
  };
}
