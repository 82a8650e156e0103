// What the overlay draws for a state: five level bars and one line of text.
// The bars are not a meter; they only animate to show which phase is running.

export const BAR_COUNT = 5;
export const TICK_INTERVAL_MS = 110;
export const FLAT_BAR_HEIGHT = 4;

export type BarTone = 'signal-rec' | 'accent' | 'line-strong';

const STATE_LINES: Record<string, string> = {
  recording: 'Listening',
  transcribing: 'Transcribing',
  error: 'Error',
  idle: 'Ready',
};

export function nextTick(tick: number): number {
  return (tick + 1) % BAR_COUNT;
}

/**
 * Height in pixels of bar `index` (0 = leftmost). `drawnAt` is the time in
 * milliseconds the transcribing shape is computed for; it is fixed when the
 * state arrives, so the shape holds still.
 */
export function barHeight(state: string, index: number, tick: number, drawnAt: number): number {
  switch (state) {
    case 'recording':
      return 6 + ((index + tick) % BAR_COUNT) * 4;
    case 'transcribing':
      return 8 + 4 * Math.sin((drawnAt / 150 + index) * 0.7);
    default:
      return FLAT_BAR_HEIGHT;
  }
}

export function barTone(state: string, index: number, tick: number): BarTone {
  if (state === 'error') return 'signal-rec';
  if (state === 'transcribing') return 'accent';
  if (state === 'recording' && index <= tick) return 'accent';
  return 'line-strong';
}

export function stateLine(state: string): string {
  return Object.prototype.hasOwnProperty.call(STATE_LINES, state) ? STATE_LINES[state] : '';
}
