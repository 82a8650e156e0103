// The main page's event wiring: dictation progress, files being transcribed
// and the shortcut's status.
// The core turns the shortcut's presses into dictation by itself; this page
// only shows what happens.

import type { Listen, Unlisten } from '../bridge';
import type { CaptureEvent, FileTranscriptionEvent, ShortcutStatus } from '../core/types';
import { fileName } from '../lib/format';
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

/**
 * A file transcription's progress and end. An event for another file than
 * the one shown (one refused because a file was already being transcribed)
 * only says why.
 */
export function handleFileEvent(store: AppStore, event: FileTranscriptionEvent): void {
  if (!event || typeof event.path !== 'string' || typeof event.state !== 'string') return;
  const shown = store.get().fileJob;
  const isShown = shown === null || shown.path === event.path;
  if (event.state === 'transcribing') {
    if (isShown) store.setFileJob({ path: event.path, progress: typeof event.progress === 'number' ? event.progress : null });
    return;
  }
  if (isShown) store.setFileJob(null);
  if (event.state === 'complete') {
    store.countFileDone();
    store.showToast('ok', `Transcribed ${fileName(event.path)}`);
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
  const unlistenFiles = deps.listen('file-transcription', (event) => handleFileEvent(store, event));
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
    unlistenFiles();
    unlistenShortcut();
  };
}
