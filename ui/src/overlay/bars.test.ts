import { describe, expect, it } from 'vitest';
import { BAR_COUNT, barHeight, barTone, nextTick, stateLine } from './bars';

const bars = (draw: (index: number) => unknown) => Array.from({ length: BAR_COUNT }, (_, index) => draw(index));

describe('overlay bars', () => {
  it.each([
    // state, tick, heights left to right, tones left to right
    ['recording', 0, [6, 10, 14, 18, 22], ['accent', 'line-strong', 'line-strong', 'line-strong', 'line-strong']],
    ['recording', 2, [14, 18, 22, 6, 10], ['accent', 'accent', 'accent', 'line-strong', 'line-strong']],
    ['recording', 4, [22, 6, 10, 14, 18], ['accent', 'accent', 'accent', 'accent', 'accent']],
    ['error', 3, [4, 4, 4, 4, 4], ['signal-rec', 'signal-rec', 'signal-rec', 'signal-rec', 'signal-rec']],
    ['idle', 3, [4, 4, 4, 4, 4], ['line-strong', 'line-strong', 'line-strong', 'line-strong', 'line-strong']],
    ['paused', 1, [4, 4, 4, 4, 4], ['line-strong', 'line-strong', 'line-strong', 'line-strong', 'line-strong']],
    ['', 0, [4, 4, 4, 4, 4], ['line-strong', 'line-strong', 'line-strong', 'line-strong', 'line-strong']],
  ])('%s at tick %i', (state, tick, heights, tones) => {
    expect(bars((index) => barHeight(state, index, tick, 0))).toEqual(heights);
    expect(bars((index) => barTone(state, index, tick))).toEqual(tones);
  });

  it('transcribing draws a sine shape, all bars lit, fixed by the time it is drawn for', () => {
    const drawnAt = 1050; // (1050 / 150 + i) * 0.7 = (7 + i) * 0.7
    const heights = bars((index) => barHeight('transcribing', index, 0, drawnAt)) as number[];
    heights.forEach((height, index) => expect(height).toBeCloseTo(8 + 4 * Math.sin((7 + index) * 0.7), 10));
    for (const height of heights) {
      expect(height).toBeGreaterThanOrEqual(4);
      expect(height).toBeLessThanOrEqual(12);
    }
    // The tick plays no part while transcribing.
    expect(bars((index) => barHeight('transcribing', index, 3, drawnAt))).toEqual(heights);
    expect(bars((index) => barTone('transcribing', index, 0))).toEqual(Array(BAR_COUNT).fill('accent'));
  });

  it('five ticks walk the lit bars through one cycle: 1, 2, 3, 4, 5, then 1 again', () => {
    const litCounts: number[] = [];
    let tick = 0;
    for (let step = 0; step <= 5; step += 1) {
      litCounts.push(bars((index) => barTone('recording', index, tick)).filter((tone) => tone === 'accent').length);
      tick = nextTick(tick);
    }
    expect(litCounts).toEqual([1, 2, 3, 4, 5, 1]);
  });
});

describe('overlay state line', () => {
  it.each([
    ['recording', 'Listening'],
    ['transcribing', 'Transcribing'],
    ['error', 'Error'],
    ['idle', 'Ready'],
    ['Idle', ''],
    ['complete', ''],
    ['toString', ''],
    ['', ''],
  ])('%j reads %j', (state, line) => {
    expect(stateLine(state)).toBe(line);
  });
});
