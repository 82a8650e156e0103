import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createBridge } from '../bridge';
import type { CaptureEvent, FileTranscriptionEvent, ShortcutStatus } from '../core/types';
import { wireCoreEvents } from './coreEvents';
import { createAppStore } from './store';

const refused: ShortcutStatus = {
  binding: 'Alt+Space',
  mode: 'ptt',
  active: false,
  error: 'the shortcut Alt+Space is already taken by another application',
};
const working: ShortcutStatus = { binding: 'Ctrl+Shift+K', mode: 'ptt', active: true, error: null };

function setup(answer: Promise<ShortcutStatus> = new Promise(() => undefined)) {
  const bridge = createBridge({});
  const store = createAppStore();
  const getShortcutStatus = vi.fn(() => answer);
  const unwire = wireCoreEvents(store, { listen: bridge.listen, getShortcutStatus });
  return { bridge, store, getShortcutStatus, unwire };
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

const fileEvent = (path: string, state: string, extra: Partial<FileTranscriptionEvent> = {}): FileTranscriptionEvent => ({
  path,
  state,
  progress: null,
  error: null,
  entryId: null,
  ...extra,
});

describe('"file-transcription" events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const talk = '/home/ann/Recordings/talk.m4a';
  const toastOf = (store: ReturnType<typeof createAppStore>) =>
    store.get().toast && { tone: store.get().toast?.tone, message: store.get().toast?.message };

  it.each<[string, FileTranscriptionEvent, { tone: string; message: string } | null, number]>([
    ['complete names the file and counts it', fileEvent(talk, 'complete', { progress: 1, entryId: 'e1' }), { tone: 'ok', message: 'Transcribed talk.m4a' }, 1],
    ['error shows the core\'s text', fileEvent(talk, 'error', { error: 'cannot transcribe x: it has no audio' }), { tone: 'error', message: 'cannot transcribe x: it has no audio' }, 0],
    ['cancelled ends it quietly', fileEvent(talk, 'cancelled'), null, 0],
  ])('%s and takes the bar away', (_name, end, toast, done) => {
    const { bridge, store } = setup();
    bridge.receiver.emit('file-transcription', fileEvent(talk, 'transcribing', { progress: 0 }));
    bridge.receiver.emit('file-transcription', fileEvent(talk, 'transcribing', { progress: 0.42 }));
    expect(store.get().fileJob).toEqual({ path: talk, progress: 0.42 });
    bridge.receiver.emit('file-transcription', end);
    expect(store.get().fileJob).toBeNull();
    expect(toastOf(store)).toEqual(toast);
    expect(store.get().filesDone).toBe(done);
  });

  it('a second file refused while one runs leaves the first one shown', () => {
    const { bridge, store } = setup();
    bridge.receiver.emit('file-transcription', fileEvent(talk, 'transcribing', { progress: 0.1 }));
    bridge.receiver.emit('file-transcription', fileEvent('/tmp/other.mp3', 'error', { error: 'another file is being transcribed' }));
    bridge.receiver.emit('file-transcription', fileEvent('/tmp/other.mp3', 'transcribing', { progress: 0.5 }));
    expect(store.get().fileJob).toEqual({ path: talk, progress: 0.1 });
    expect(toastOf(store)).toEqual({ tone: 'error', message: 'another file is being transcribed' });
  });

  it('ignores payloads that are not a file event', () => {
    const { bridge, store } = setup();
    for (const payload of [null, 'x', { path: 1, state: 'complete' }, { path: talk }]) bridge.receiver.emit('file-transcription', payload);
    expect(store.get().fileJob).toBeNull();
    expect(store.get().filesDone).toBe(0);
  });
});

describe('the shortcut', () => {
  it('leaves dictation to the core: a "hotkey" event sends no command and changes nothing', () => {
    const { bridge, store } = setup();
    const before = store.get();
    bridge.receiver.emit('hotkey', { kind: 'pressed', mode: 'ptt' });
    expect(store.get()).toEqual(before);
  });

  it('takes its status from the core at start and then from every "shortcut-status" event', async () => {
    const { bridge, store } = setup(Promise.resolve(refused));
    await vi.waitFor(() => expect(store.get().shortcut).toEqual(refused));
    bridge.receiver.emit('shortcut-status', working);
    expect(store.get().shortcut).toEqual(working);
  });

  it('keeps an event that overtook the start-up answer', async () => {
    let answer: (status: ShortcutStatus) => void = () => undefined;
    const { bridge, store } = setup(new Promise((resolve) => (answer = resolve)));
    bridge.receiver.emit('shortcut-status', working);
    answer(refused);
    await Promise.resolve();
    await Promise.resolve();
    expect(store.get().shortcut).toEqual(working);
  });

  it('ignores payloads that are not a status', () => {
    const { bridge, store } = setup();
    for (const payload of [null, 'active', { active: 'yes' }]) bridge.receiver.emit('shortcut-status', payload);
    expect(store.get().shortcut).toBeNull();
  });

  it('stops listening once unwired', () => {
    const { bridge, store, unwire } = setup();
    unwire();
    bridge.receiver.emit('shortcut-status', working);
    bridge.receiver.emit('capture', capture('recording'));
    expect(store.get().shortcut).toBeNull();
    expect(store.get().capture).toBe('complete');
  });
});
