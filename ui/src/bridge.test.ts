import { afterEach, describe, expect, it, vi } from 'vitest';
import { BRIDGE_UNAVAILABLE, createBridge, installBridge, type BridgeHost } from './bridge';

/** A host whose message handler records every posted message, parsed. */
function fakeHost() {
  const posted: Array<Record<string, unknown>> = [];
  const host: BridgeHost = {
    webkit: {
      messageHandlers: {
        murmurly: {
          postMessage(message: string) {
            expect(typeof message).toBe('string');
            posted.push(JSON.parse(message));
          },
        },
      },
    },
  };
  return { host, posted };
}

/** Turns a promise's outcome into a value, so a rejection can be compared with toEqual. */
async function settle<T>(promise: Promise<T>) {
  return promise.then(
    (value) => ({ ok: true as const, value }),
    (reason: unknown) => ({ ok: false as const, reason }),
  );
}

describe('invoke', () => {
  it('posts {id, cmd, args} as JSON text and resolves with the value of its own reply', async () => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);

    const first = bridge.invoke('list_history', { limit: 5 });
    const second = bridge.invoke('get_settings');

    expect(posted).toEqual([
      { id: expect.any(Number), cmd: 'list_history', args: { limit: 5 } },
      { id: expect.any(Number), cmd: 'get_settings', args: {} },
    ]);
    const [firstId, secondId] = posted.map((message) => message.id as number);
    expect(firstId).not.toBe(secondId);
    // Key order is part of the message as the shell reads it.
    expect(Object.keys(posted[0])).toEqual(['id', 'cmd', 'args']);

    // Replies may come in any order; each goes to its own call.
    bridge.receiver.resolve(secondId, true, { engine: 'local' });
    bridge.receiver.resolve(firstId, true, []);
    expect(await first).toEqual([]);
    expect(await second).toEqual({ engine: 'local' });
  });

  it('rejects with the error text exactly as the core gave it', async () => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const call = settle(bridge.invoke('get_settings'));
    bridge.receiver.resolve(posted[0].id as number, false, 'database not initialized');
    expect(await call).toEqual({ ok: false, reason: 'database not initialized' });
  });

  it('takes the first reply of an id and ignores repeats and unknown ids', async () => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const call = bridge.invoke<string>('stop_capture');
    const id = posted[0].id as number;

    expect(() => bridge.receiver.resolve(id + 1000, true, 'stray')).not.toThrow();
    bridge.receiver.resolve(id, true, 'hello world');
    bridge.receiver.resolve(id, false, 'late error');
    expect(await call).toBe('hello world');
  });

  it('survives a reply that arrives before postMessage returns', async () => {
    const bridge = createBridge({
      webkit: {
        messageHandlers: {
          murmurly: {
            postMessage(message: string) {
              bridge.receiver.resolve(JSON.parse(message).id, true, 42);
            },
          },
        },
      },
    });
    expect(await bridge.invoke('test_microphone')).toBe(42);
  });

  it('rejects with a clear text, posting nothing, when the page is not inside the shell', async () => {
    for (const host of [{}, { webkit: {} }, { webkit: { messageHandlers: {} } }] as BridgeHost[]) {
      const bridge = createBridge(host);
      expect(await settle(bridge.invoke('get_settings'))).toEqual({ ok: false, reason: BRIDGE_UNAVAILABLE });
      expect(await settle(bridge.shell.close())).toEqual({ ok: false, reason: BRIDGE_UNAVAILABLE });
    }
  });

  it('rejects with a text when posting fails, and forgets the call', async () => {
    const bridge = createBridge({
      webkit: {
        messageHandlers: {
          murmurly: {
            postMessage() {
              throw new Error('handler gone');
            },
          },
        },
      },
    });
    expect(await settle(bridge.invoke('summary'))).toEqual({ ok: false, reason: 'handler gone' });
  });
});

describe('shell operations', () => {
  it.each([
    ['minimize', 'window.minimize', {}],
    ['toggleMaximize', 'window.toggleMaximize', {}],
    ['close', 'window.close', {}],
    ['startDrag', 'window.startDrag', {}],
  ] as const)('%s posts {id, shell: "%s", args}', async (method, op, args) => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const done = bridge.shell[method]();
    expect(posted).toEqual([{ id: expect.any(Number), shell: op, args }]);
    bridge.receiver.resolve(posted[0].id as number, true, null);
    await expect(done).resolves.toBeUndefined();
  });

  it('openUrl sends the address and passes the shell refusal on as text', async () => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const done = settle(bridge.shell.openUrl('http://example.test/'));
    expect(posted).toEqual([{ id: expect.any(Number), shell: 'opener.openUrl', args: { url: 'http://example.test/' } }]);
    bridge.receiver.resolve(posted[0].id as number, false, 'only https addresses can be opened');
    expect(await done).toEqual({ ok: false, reason: 'only https addresses can be opened' });
  });

  it.each([
    ['chooseModelFile', 'dialog.chooseModelFile', 'Import Tiny — English', '/home/ada/ggml-tiny.en.bin'],
    ['chooseMediaFile', 'dialog.chooseMediaFile', 'Transcribe a file', '/home/ada/talk.m4a'],
  ] as const)('%s sends the title and gives the chosen path, or null when dismissed', async (method, op, title, path) => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const chosen = bridge.shell[method](title);
    const dismissed = bridge.shell[method](title);
    expect(posted[0]).toEqual({ id: expect.any(Number), shell: op, args: { title } });
    bridge.receiver.resolve(posted[0].id as number, true, path);
    bridge.receiver.resolve(posted[1].id as number, true, null);
    await expect(chosen).resolves.toBe(path);
    await expect(dismissed).resolves.toBeNull();
  });

  it('shares one id sequence with commands, so replies never cross', async () => {
    const { host, posted } = fakeHost();
    const bridge = createBridge(host);
    const command = bridge.invoke('open_login');
    const op = bridge.shell.minimize();
    const [commandId, opId] = posted.map((message) => message.id as number);
    expect(commandId).not.toBe(opId);
    bridge.receiver.resolve(opId, true, null);
    bridge.receiver.resolve(commandId, true, 'https://login.example.test/');
    await expect(op).resolves.toBeUndefined();
    await expect(command).resolves.toBe('https://login.example.test/');
  });
});

describe('listen and emit', () => {
  it('delivers each event to the handlers of its name only, until they unlisten', () => {
    const bridge = createBridge({});
    const captures: unknown[] = [];
    const hotkeys: unknown[] = [];
    const stopCaptures = bridge.listen('capture', (payload) => captures.push(payload));
    bridge.listen('hotkey', (payload) => hotkeys.push(payload));

    bridge.receiver.emit('capture', { state: 'recording', text: null, error: null });
    bridge.receiver.emit('hotkey', { kind: 'pressed', mode: 'ptt' });
    bridge.receiver.emit('model-download', { name: 'ggml-tiny' });
    stopCaptures();
    stopCaptures(); // a second call changes nothing
    bridge.receiver.emit('capture', { state: 'complete', text: 'hi', error: null });

    expect(captures).toEqual([{ state: 'recording', text: null, error: null }]);
    expect(hotkeys).toEqual([{ kind: 'pressed', mode: 'ptt' }]);
  });

  it('treats each listen as its own registration, even with the same handler', () => {
    const bridge = createBridge({});
    const handler = vi.fn();
    const first = bridge.listen('hotkey', handler);
    bridge.listen('hotkey', handler);

    bridge.receiver.emit('hotkey', 1);
    first();
    bridge.receiver.emit('hotkey', 2);
    expect(handler.mock.calls).toEqual([[1], [1], [2]]);
  });

  it('keeps delivering when a handler throws or unlistens another during the event', () => {
    const bridge = createBridge({});
    const order: string[] = [];
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => undefined);

    bridge.listen('capture', () => {
      order.push('throws');
      throw new Error('boom');
    });
    let stopThird = () => {};
    bridge.listen('capture', () => {
      order.push('second');
      stopThird();
    });
    stopThird = bridge.listen('capture', () => order.push('third'));
    bridge.listen('capture', () => order.push('fourth'));

    expect(() => bridge.receiver.emit('capture', {})).not.toThrow();
    // "third" was removed by "second" before its turn and is not called.
    expect(order).toEqual(['throws', 'second', 'fourth']);
    expect(consoleError).toHaveBeenCalledOnce();
    consoleError.mockRestore();
  });

  it('ignores events nobody listens to', () => {
    const bridge = createBridge({});
    expect(() => bridge.receiver.emit('overlay-state', { state: 'idle' })).not.toThrow();
  });
});

describe('installation', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.resetModules();
  });

  it('installBridge puts the receiver where the shell calls it', () => {
    const { host } = fakeHost();
    const bridge = installBridge(host);
    expect(host.__murmurlyBridge).toBe(bridge.receiver);
  });

  it('loading the module installs window.__murmurlyBridge wired to the exported invoke/listen', async () => {
    const { host, posted } = fakeHost();
    vi.stubGlobal('window', host);
    const page = await import('./bridge');

    const receiver = host.__murmurlyBridge;
    expect(receiver).toBeDefined();
    const seen: unknown[] = [];
    page.listen('overlay-state', (payload) => seen.push(payload));
    receiver?.emit('overlay-state', { state: 'recording' });
    expect(seen).toEqual([{ state: 'recording' }]);

    const call = page.invoke('auth_status');
    receiver?.resolve(posted[0].id as number, true, { configured: false, verified: false, email: null });
    await expect(call).resolves.toEqual({ configured: false, verified: false, email: null });
  });
});
