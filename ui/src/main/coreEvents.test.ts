import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge';
import type { CaptureEvent } from '../core/types';
import { wireCoreEvents } from './coreEvents';
import { createAppStore } from './store';

function setup() {
  const bridge = createBridge({});
  const store = createAppStore();
  const startCapture = vi.fn(() => Promise.resolve(null));
  const stopCapture = vi.fn(() => Promise.reject('no capture running'));
  const unwire = wireCoreEvents(store, { listen: bridge.listen, startCapture, stopCapture });
  return { bridge, store, startCapture, stopCapture, unwire };
}

const capture = (state: string, extra: Partial<CaptureEvent> = {}): CaptureEvent => ({
  state,
  text: null,
  error: null,
  ...extra,
});

describe('"capture" events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each<[string, CaptureEvent, { tone: string; message: string } | null]>([
    ['recording updates the state only', capture('recording'), null],
    ['transcribing updates the state only', capture('transcribing'), null],
    ['complete says "Transcribed"', capture('complete', { text: 'hello' }), { tone: 'ok', message: 'Transcribed' }],
    ['error shows the error text unchanged', capture('error', { error: 'Recording was silent' }), { tone: 'error', message: 'Recording was silent' }],
    ['error without text shows no toast', capture('error'), null],
    ['error with empty text shows no toast', capture('error', { error: '' }), null],
    ['cancelled updates the state only', capture('cancelled'), null],
  ])('%s', (_name, event, toast) => {
    const { bridge, store } = setup();
    bridge.receiver.emit('capture', event);
    expect(store.get().capture).toBe(event.state);
    expect(store.get().toast && { tone: store.get().toast?.tone, message: store.get().toast?.message }).toEqual(toast);
  });
});

describe('hotkey wiring', () => {
  it('runs the dictation commands and shows their failures as error toasts', async () => {
    const { bridge, store, startCapture, stopCapture } = setup();
    bridge.receiver.emit('hotkey', { kind: 'pressed', mode: 'ptt' });
    bridge.receiver.emit('hotkey', { kind: 'released', mode: 'ptt' });
    await vi.waitFor(() => expect(store.get().toast).not.toBeNull());
    expect(startCapture).toHaveBeenCalledOnce();
    expect(stopCapture).toHaveBeenCalledOnce();
    expect(store.get().toast).toMatchObject({ tone: 'error', message: 'no capture running' });
  });

  it('stops listening once unwired', () => {
    const { bridge, store, startCapture, unwire } = setup();
    unwire();
    bridge.receiver.emit('hotkey', { kind: 'pressed', mode: 'ptt' });
    bridge.receiver.emit('capture', capture('recording'));
    expect(startCapture).not.toHaveBeenCalled();
    expect(store.get().capture).toBe('complete');
  });
});
