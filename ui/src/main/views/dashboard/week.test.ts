import { describe, expect, it } from 'vitest';
import { barPercent, chartDays, dayCaption, dayDescription } from './week';

describe('seven-day chart', () => {
  it('shows today and the six UTC dates before it, with the days summary left out as empty', () => {
    // 00:30 on 15 March in UTC: still the 14th west of Greenwich, but the chart counts UTC dates.
    const now = Date.parse('2025-03-15T00:30:00Z');
    const days = chartDays(
      [
        { day: '2025-03-08', count: 9, words: 900 }, // the cutoff date summary may add: not one of the seven
        { day: '2025-03-09', count: 1, words: 12 },
        { day: '2025-03-12', count: 3, words: 40 },
        { day: '2025-03-15', count: 2, words: 7 },
      ],
      now,
    );
    expect(days).toEqual([
      { day: '2025-03-09', words: 12, count: 1 },
      { day: '2025-03-10', words: 0, count: 0 },
      { day: '2025-03-11', words: 0, count: 0 },
      { day: '2025-03-12', words: 40, count: 3 },
      { day: '2025-03-13', words: 0, count: 0 },
      { day: '2025-03-14', words: 0, count: 0 },
      { day: '2025-03-15', words: 7, count: 2 },
    ]);
  });

  it('has seven empty days before the first summary and across month and year ends', () => {
    const days = chartDays([], Date.parse('2025-01-02T23:59:59.999Z'));
    expect(days.map((entry) => entry.day)).toEqual([
      '2024-12-27',
      '2024-12-28',
      '2024-12-29',
      '2024-12-30',
      '2024-12-31',
      '2025-01-01',
      '2025-01-02',
    ]);
    expect(days.every((entry) => entry.words === 0 && entry.count === 0)).toBe(true);
  });

  it.each([
    ['the tallest day fills the track', 250, 250, 100],
    ['half of it', 125, 250, 50],
    ['one word beside thousands still shows', 1, 5000, 4],
    ['an empty day is flat', 0, 250, 0],
    ['an empty week is flat', 0, 0, 0],
  ])('bar height: %s', (_name, words, most, percent) => {
    expect(barPercent(words, most)).toBe(percent);
  });

  it('names each day by its UTC date, in words a screen reader can say', () => {
    expect(dayCaption('2025-03-14', 'en-US')).toBe('Fri 14');
    expect(dayDescription({ day: '2025-03-14', words: 1234, count: 3 }, 'en-US')).toBe(
      'Friday, March 14: 1,234 words in 3 dictations',
    );
    expect(dayDescription({ day: '2025-03-01', words: 1, count: 1 }, 'en-US')).toBe(
      'Saturday, March 1: 1 word in 1 dictation',
    );
    expect(dayDescription({ day: '2025-03-02', words: 0, count: 0 }, 'en-US')).toBe('Sunday, March 2: no dictations');
  });
});
