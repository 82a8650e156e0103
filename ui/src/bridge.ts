// The one road between a page and the native shell.
//
// Page → shell: one JSON text per call through the webview's script message
// handler "murmurly": {"id", "cmd", "args"} for core commands, {"id", "shell",
// "args"} for window and opener operations.
// Shell → page: the shell evaluates `window.__murmurlyBridge.resolve(id, ok,
// value)` once per id, and `window.__murmurlyBridge.emit(name, payload)` for
// every broadcast event.

import { errorText } from './core/errorText';
import type { CoreEvents } from './core/types';

interface MessageChannel {
  postMessage(message: string): void;
}

/** The parts of `window` the bridge touches; tests hand in a fake. */
export interface BridgeHost {
  webkit?: { messageHandlers?: { murmurly?: MessageChannel } };
  __murmurlyBridge?: BridgeReceiver;
}

/** What the shell calls into. */
export interface BridgeReceiver {
  resolve(id: number, ok: boolean, value: unknown): void;
  emit(name: string, payload: unknown): void;
}

export type Unlisten = () => void;

export interface Listen {
  <K extends keyof CoreEvents>(event: K, handler: (payload: CoreEvents[K]) => void): Unlisten;
  (event: string, handler: (payload: unknown) => void): Unlisten;
}

export type ShellOperation =
  | 'window.minimize'
  | 'window.toggleMaximize'
  | 'window.close'
  | 'window.startDrag'
  | 'opener.openUrl'
  | 'dialog.chooseModelFile'
  | 'dialog.chooseMediaFile';

export interface ShellOperations {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  close(): Promise<void>;
  /** Starts a window move; call it from the primary-button mousedown of a drag region. */
  startDrag(): Promise<void>;
  /** The shell opens https: addresses only and refuses anything else. */
  openUrl(url: string): Promise<void>;
  /**
   * Asks the user for one file with the desktop's file chooser (the portal's
   * when sandboxed): its path, or null when the chooser was dismissed.
   */
  chooseModelFile(title: string): Promise<string | null>;
  /** The same for an audio or video file to transcribe. */
  chooseMediaFile(title: string): Promise<string | null>;
}

export interface Bridge {
  invoke<T>(command: string, args?: object): Promise<T>;
  listen: Listen;
  shell: ShellOperations;
  receiver: BridgeReceiver;
}

export const BRIDGE_UNAVAILABLE =
  'Murmurly core is not reachable: this page is not running inside the Murmurly app';

interface PendingCall {
  resolve(value: unknown): void;
  reject(text: string): void;
}

interface Registration {
  handler(payload: unknown): void;
}

export function createBridge(host: BridgeHost): Bridge {
  const pending = new Map<number, PendingCall>();
  const registrations = new Map<string, Set<Registration>>();
  let lastId = 0;

  function send(target: { cmd: string } | { shell: ShellOperation }, args: object): Promise<unknown> {
    const channel = host.webkit?.messageHandlers?.murmurly;
    if (!channel) return Promise.reject(BRIDGE_UNAVAILABLE);
    const id = ++lastId;
    return new Promise((resolve, reject) => {
      // Registered before posting: a shell may answer before postMessage returns.
      pending.set(id, { resolve, reject });
      try {
        channel.postMessage(JSON.stringify({ id, ...target, args }));
      } catch (failure) {
        pending.delete(id);
        reject(errorText(failure));
      }
    });
  }

  const receiver: BridgeReceiver = {
    resolve(id, ok, value) {
      const call = pending.get(id);
      // A second reply, or one for a call this page never made, has no one to go to.
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value);
      else call.reject(errorText(value));
    },
    emit(name, payload) {
      const current = registrations.get(name);
      if (!current) return;
      // A copy: handlers may unlisten (themselves or others) while being called.
      for (const registration of [...current]) {
        if (!current.has(registration)) continue;
        try {
          registration.handler(payload);
        } catch (failure) {
          // One faulty handler must not starve the others of the event.
          console.error(`[murmurly] "${name}" handler failed:`, failure);
        }
      }
    },
  };

  const listen = ((event: string, handler: (payload: unknown) => void): Unlisten => {
    // One registration per call, so listening twice with the same function
    // needs two unlistens, and each unlisten removes only its own.
    const registration: Registration = { handler };
    const current = registrations.get(event) ?? new Set<Registration>();
    registrations.set(event, current);
    current.add(registration);
    return () => {
      current.delete(registration);
    };
  }) as Listen;

  const shellOp = (op: ShellOperation, args: object = {}) => send({ shell: op }, args).then(() => undefined);
  const chooseFile = (op: 'dialog.chooseModelFile' | 'dialog.chooseMediaFile') => (title: string) =>
    send({ shell: op }, { title }).then((path) => (typeof path === 'string' ? path : null));

  return {
    invoke<T>(command: string, args: object = {}): Promise<T> {
      return send({ cmd: command }, args) as Promise<T>;
    },
    listen,
    shell: {
      minimize: () => shellOp('window.minimize'),
      toggleMaximize: () => shellOp('window.toggleMaximize'),
      close: () => shellOp('window.close'),
      startDrag: () => shellOp('window.startDrag'),
      openUrl: (url: string) => shellOp('opener.openUrl', { url }),
      chooseModelFile: chooseFile('dialog.chooseModelFile'),
      chooseMediaFile: chooseFile('dialog.chooseMediaFile'),
    },
    receiver,
  };
}

/** Creates the page's bridge and puts its receiver where the shell looks for it. */
export function installBridge(host: BridgeHost): Bridge {
  const bridge = createBridge(host);
  host.__murmurlyBridge = bridge.receiver;
  return bridge;
}

const pageBridge = installBridge(
  (typeof window !== 'undefined' ? window : globalThis) as unknown as BridgeHost,
);

export const invoke = pageBridge.invoke;
export const listen = pageBridge.listen;
export const shell = pageBridge.shell;
