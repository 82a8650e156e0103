// The main page's event wiring: dictation progress and the shortcut's status.
// The core turns the shortcut's presses into dictation by itself; this page
// only shows what happens.

import type { Listen, Unlisten } from '../bridge';
import type { CaptureEvent, ShortcutStatus } from '../core/types';
import type { AppStore } from './store';

export interface CoreEventDeps {
  listen: Listen;
  getShortcutStatus(): Promise<ShortcutStatus>;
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

function isShortcutStatus(value: unknown): value is ShortcutStatus {
  return typeof value === 'object' && value !== null && typeof (value as ShortcutStatus).active === 'boolean';
}

/** Subscribes once for the life of the root; the returned function undoes it. */
export function wireCoreEvents(store: AppStore, deps: CoreEventDeps): Unlisten {
  let live = true;
  const unlistenCapture = deps.listen('capture', (event) => handleCaptureEvent(store, event));
  const unlistenShortcut = deps.listen('shortcut-status', (status) => {
    if (isShortcutStatus(status)) store.setShortcut(status);
  });
  // An event that arrived first is newer than this answer.
  deps.getShortcutStatus().then(
    (status) => {
      if (live && store.get().shortcut === null && isShortcutStatus(status)) store.setShortcut(status);
    },
    () => undefined,
  );
  return () => {
    live = false;
    unlistenCapture();
    unlistenShortcut();
  };
}
