import { describe, expect, it, vi } from 'vitest';
import type { AuthStatus, Settings } from '../core/types';
import { loadSession } from './startup';
import { createAppStore } from './store';

const SETTINGS: Settings = {
  engine: 'local',
  localModel: 'ggml-base.en',
  cloudLanguage: 'auto',
  hotkeyMode: 'ptt',
  hotkeyBinding: 'Alt+Space',
  inputDevice: null,
  autoInject: true,
  playSounds: false,
  launchAtLogin: false,
  overlayPosition: 'bottom',
};
const AUTH: AuthStatus = { configured: false, verified: false, email: null };

const ok = <T,>(value: T) => () => Promise.resolve(value);
const fail = (text: string) => () => Promise.reject(text);

describe('start-up loads', () => {
  it.each([
    {
      name: 'both succeed',
      getSettings: ok(SETTINGS),
      authStatus: ok(AUTH),
      outcome: { settingsError: null, authError: null },
      state: { settings: SETTINGS, auth: AUTH },
      toast: null,
      authCalled: true,
    },
    {
      name: 'settings fail: account status is not asked',
      getSettings: fail('database not initialized'),
      authStatus: ok(AUTH),
      outcome: { settingsError: 'database not initialized', authError: null },
      state: { settings: null, auth: null },
      toast: 'database not initialized',
      authCalled: false,
    },
    {
      name: 'account status fails: settings are kept',
      getSettings: ok(SETTINGS),
      authStatus: fail('unknown command auth_status'),
      outcome: { settingsError: null, authError: 'unknown command auth_status' },
      state: { settings: SETTINGS, auth: null },
      toast: 'unknown command auth_status',
      authCalled: true,
    },
  ])('$name', async ({ getSettings, authStatus, outcome, state, toast, authCalled }) => {
    const store = createAppStore();
    const authSpy = vi.fn(authStatus);
    expect(await loadSession(store, { getSettings, authStatus: authSpy })).toEqual(outcome);
    expect(store.get()).toMatchObject(state);
    expect(store.get().toast?.message ?? null).toBe(toast);
    if (toast) expect(store.get().toast?.tone).toBe('error');
    expect(authSpy).toHaveBeenCalledTimes(authCalled ? 1 : 0);
  });
});
