import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { TOAST_LIFETIME_MS, createAppStore } from './store';

describe('app store', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts on the dashboard with nothing loaded and no dictation running', () => {
    expect(createAppStore().get()).toEqual({
      page: 'dashboard',
      settings: null,
      auth: null,
      capture: 'complete',
      shortcut: null,
      toast: null,
      fileJob: null,
      filesDone: 0,
    });
  });

  it('notifies subscribers only when a member really changes', () => {
    const store = createAppStore();
    const listener = vi.fn();
    const unsubscribe = store.subscribe(listener);
    store.setPage('dashboard');
    store.setPage('history');
    store.setCapture('complete');
    unsubscribe();
    store.setPage('models');
    expect(listener).toHaveBeenCalledTimes(1);
    expect(store.get().page).toBe('models');
  });

  it('a toast stays for its lifetime and then goes', () => {
    const store = createAppStore(() => 1000);
    store.showToast('ok', 'Transcribed');
    expect(store.get().toast).toEqual({ id: 1000, tone: 'ok', message: 'Transcribed' });
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(store.get().toast).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(store.get().toast).toBeNull();
  });

  it('a replacing toast cancels the old timer and gets its full lifetime', () => {
    let clock = 0;
    const store = createAppStore(() => clock);
    store.showToast('ok', 'Transcribed');
    vi.advanceTimersByTime(3000);
    clock = 3000;
    store.showToast('error', 'no input device');
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(store.get().toast).toEqual({ id: 3000, tone: 'error', message: 'no input device' });
    vi.advanceTimersByTime(1);
    expect(store.get().toast).toBeNull();
  });

  it('dismissing clears the toast and its pending timer', () => {
    const store = createAppStore();
    store.showToast('info', 'one');
    store.dismissToast();
    expect(store.get().toast).toBeNull();
    store.showToast('info', 'two');
    vi.advanceTimersByTime(TOAST_LIFETIME_MS - 1);
    expect(store.get().toast?.message).toBe('two');
  });
});
