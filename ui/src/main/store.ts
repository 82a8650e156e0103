// The main page's shared state: one store for the life of the page.

import { createStore, type Store } from '../lib/store';
import type { AuthStatus, Settings, ShortcutStatus } from '../core/types';

export type Page = 'dashboard' | 'history' | 'dictionary' | 'models' | 'settings' | 'account';

export type ToastTone = 'ok' | 'error' | 'info';

export interface Toast {
  /** Creation time in milliseconds. */
  id: number;
  tone: ToastTone;
  message: string;
}

/** The file the application is transcribing. */
export interface FileJob {
  path: string;
  /** 0 to 1; null while the file gives no length. */
  progress: number | null;
}

export interface AppState {
  page: Page;
  settings: Settings | null;
  auth: AuthStatus | null;
  /** Last state of a "capture" event; "complete" until the first dictation. */
  capture: string;
  /** Whether the global shortcut works; null until the core has said. */
  shortcut: ShortcutStatus | null;
  toast: Toast | null;
  /** The file being transcribed, if any. */
  fileJob: FileJob | null;
  /** Counts the files transcribed into the history since the page loaded. */
  filesDone: number;
}

export const TOAST_LIFETIME_MS = 3500;

export interface AppStore extends Store<AppState> {
  setPage(page: Page): void;
  setSettings(settings: Settings | null): void;
  setAuth(auth: AuthStatus | null): void;
  setCapture(capture: string): void;
  setShortcut(shortcut: ShortcutStatus | null): void;
  setFileJob(fileJob: FileJob | null): void;
  countFileDone(): void;
  /** Replaces any toast on screen; the new one alone decides when it goes. */
  showToast(tone: ToastTone, message: string): void;
  dismissToast(): void;
}

export function initialAppState(): AppState {
  return {
    page: 'dashboard',
    settings: null,
    auth: null,
    capture: 'complete',
    shortcut: null,
    toast: null,
    fileJob: null,
    filesDone: 0,
  };
}

export function createAppStore(now: () => number = Date.now): AppStore {
  const store = createStore(initialAppState());
  let toastTimer: ReturnType<typeof setTimeout> | undefined;

  const dismissToast = () => {
    clearTimeout(toastTimer);
    toastTimer = undefined;
    store.set({ toast: null });
  };

  return {
    ...store,
    setPage: (page) => store.set({ page }),
    setSettings: (settings) => store.set({ settings }),
    setAuth: (auth) => store.set({ auth }),
    setCapture: (capture) => store.set({ capture }),
    setShortcut: (shortcut) => store.set({ shortcut }),
    setFileJob: (fileJob) => store.set({ fileJob }),
    countFileDone: () => store.set({ filesDone: store.get().filesDone + 1 }),
    showToast(tone, message) {
      clearTimeout(toastTimer);
      const toast: Toast = { id: now(), tone, message };
      store.set({ toast });
      toastTimer = setTimeout(() => {
        if (store.get().toast === toast) dismissToast();
      }, TOAST_LIFETIME_MS);
    },
    dismissToast,
  };
}
