import { describe, expect, it } from 'vitest';
import { levelPercent } from './level';

describe('microphone level bar', () => {
  it.each([
    [0, 0],
    [0.25, 25],
    [1, 100],
    [1.7, 100],
    [-0.1, 0],
    [Number.NaN, 0],
  ])('a peak of %f fills %f %%', (level, percent) => {
    expect(levelPercent(level)).toBeCloseTo(percent, 10);
  });
});
