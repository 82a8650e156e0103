// Turns the core's "hotkey" events into dictation commands. The core only
// reports the key; starting and stopping the capture is this page's job.

import { errorText } from '../core/errorText';
import type { HotkeyEvent } from '../core/types';

export interface DictationActions {
  start(): Promise<unknown>;
  stop(): Promise<unknown>;
  /** Receives the error text of a failed start or stop. */
  onError(text: string): void;
}

/**
 * Returns the handler for one subscription. In hold-to-talk mode ("ptt") a
 * press starts and a release stops. In any other mode only "toggled" counts
 * and alternates start and stop through a private flag. The flag follows the
 * events, not the capture: a failed start still counts as started, so the
 * next toggle sends a stop (which then fails harmlessly in the core).
 *
 * Commands go out in the order of the events. A stop waits for the reply to
 * the start before it: opening the microphone takes a moment, and a quick tap
 * would otherwise stop before there is a capture and leave the microphone
 * open. Nothing waits for a stop's reply, so a new dictation can begin while
 * the previous one is still being transcribed.
 */
export function createHotkeyHandler(actions: DictationActions): (event: HotkeyEvent) => void {
  let capturing = false;
  // Settles when the next command may be sent.
  let ready: Promise<unknown> = Promise.resolve();

  const run = (action: () => Promise<unknown>) =>
    action().catch((failure: unknown) => actions.onError(errorText(failure)));
  const start = () => {
    ready = ready.then(() => run(actions.start));
  };
  const stop = () => {
    ready = ready.then(() => {
      void run(actions.stop);
    });
  };

  return (event) => {
    if (!event || typeof event !== 'object') return;
    if (event.mode === 'ptt') {
      if (event.kind === 'pressed') start();
      else if (event.kind === 'released') stop();
      return;
    }
    if (event.kind !== 'toggled') return;
    capturing = !capturing;
    if (capturing) start();
    else stop();
  };
}
