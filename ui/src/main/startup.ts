// The start-up loads: settings first, then the account status. A failure is
// shown as an error toast and ends the sequence; nothing is retried by itself.

import { errorText } from '../core/errorText';
import type { AuthStatus, Settings } from '../core/types';
import type { AppStore } from './store';

export interface StartupCommands {
  getSettings(): Promise<Settings>;
  authStatus(): Promise<AuthStatus>;
}

export interface StartupOutcome {
  settingsError: string | null;
  authError: string | null;
}

export async function loadSession(store: AppStore, commands: StartupCommands): Promise<StartupOutcome> {
  try {
    store.setSettings(await commands.getSettings());
  } catch (failure) {
    const text = errorText(failure);
    store.showToast('error', text);
    return { settingsError: text, authError: null };
  }
  try {
    store.setAuth(await commands.authStatus());
  } catch (failure) {
    const text = errorText(failure);
    store.showToast('error', text);
    return { settingsError: null, authError: text };
  }
  return { settingsError: null, authError: null };
}
