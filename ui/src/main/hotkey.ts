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
 */
export function createHotkeyHandler(actions: DictationActions): (event: HotkeyEvent) => void {
  let capturing = false;

  const run = (action: () => Promise<unknown>) => {
    action().catch((failure: unknown) => actions.onError(errorText(failure)));
  };

  return (event) => {
    if (!event || typeof event !== 'object') return;
    if (event.mode === 'ptt') {
      if (event.kind === 'pressed') run(actions.start);
      else if (event.kind === 'released') run(actions.stop);
      return;
    }
    if (event.kind !== 'toggled') return;
    capturing = !capturing;
    run(capturing ? actions.start : actions.stop);
  };
}
