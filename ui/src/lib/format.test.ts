import { describe, expect, it } from 'vitest';
import {
  capitalize,
  fileName,
  formatCount,
  formatDuration,
  formatModelSize,
  formatWordsPerMinute,
  relativeTime,
} from './format';

const NOW = Date.parse('2025-03-14T12:00:00.000Z');
const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const ago = (milliseconds: number) => new Date(NOW - milliseconds).toISOString();

describe('relative time', () => {
  it.each([
    ['a moment ago', ago(5 * SECOND), 'just now'],
    ['59.9 s ago', ago(59_900), 'just now'],
    ['exactly one minute', ago(MINUTE), '1m ago'],
    ['minutes round down', ago(59 * MINUTE + 59 * SECOND), '59m ago'],
    ['exactly one hour', ago(HOUR), '1h ago'],
    ['hours round down', ago(23 * HOUR + 59 * MINUTE), '23h ago'],
    ['exactly one day', ago(DAY), '1d ago'],
    ['six days and change', ago(6 * DAY + 23 * HOUR), '6d ago'],
    ['seven days shows the date', ago(7 * DAY), 'Mar 7, 2025'],
    ['a year earlier', '2024-01-02T08:00:00+00:00', 'Jan 2, 2024'],
    ['the future reads just now', ago(-3 * HOUR), 'just now'],
    ['six fraction digits, as the core writes', '2025-03-14T11:56:59.589793+00:00', '3m ago'],
    ['nine fraction digits', '2025-03-14T08:59:59.123456789+00:00', '3h ago'],
    ['no fraction', '2025-03-13T12:00:00+00:00', '1d ago'],
    ['another offset', '2025-03-14T13:30:00+02:00', '30m ago'],
    ['not a time is shown unchanged', 'yesterday-ish', 'yesterday-ish'],
    ['empty text is shown unchanged', '', ''],
  ])('%s', (_name, createdAt, expected) => {
    expect(relativeTime(createdAt, NOW, 'en-US')).toBe(expected);
  });
});

describe('duration', () => {
  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [1500, '1.5s'],
    [59_940, '59.9s'],
    // Rounds into the minute form instead of reading "60.0s".
    [59_950, '1m 0s'],
    [60_000, '1m 0s'],
    [61_000, '1m 1s'],
    [90_400, '1m 30s'],
    [90_500, '1m 31s'],
    // Never "1m 60s".
    [119_999, '2m 0s'],
    [3_725_000, '62m 5s'],
  ])('%i ms reads %s', (milliseconds, expected) => {
    expect(formatDuration(milliseconds)).toBe(expected);
  });
});

describe('model size', () => {
  it.each([
    [75, '75 MB'],
    [466, '466 MB'],
    [1023, '1023 MB'],
    [1024, '1.0 GB'],
    [1500, '1.5 GB'],
    [3095, '3.0 GB'],
    [3100, '3.0 GB'],
  ])('%i MB reads %s', (sizeMb, expected) => {
    expect(formatModelSize(sizeMb)).toBe(expected);
  });
});

describe('dashboard figures', () => {
  it.each([
    [101.7, '101.7'],
    [1.5, '1.5'],
    [120, '120.0'],
    [0, '0.0'],
    [null, '0.0'],
    [undefined, '0.0'],
    [Number.NaN, '0.0'],
  ])('words per minute %s reads %s', (wordsPerMinute, expected) => {
    expect(formatWordsPerMinute(wordsPerMinute)).toBe(expected);
  });

  it.each([
    [0, '0'],
    [999, '999'],
    [1234567, '1,234,567'],
    [null, '0'],
  ])('count %s reads %s with digit grouping', (count, expected) => {
    expect(formatCount(count, 'en-US')).toBe(expected);
  });

  it('groups digits the way the locale does', () => {
    expect(formatCount(1234567, 'de-DE')).toBe('1.234.567');
  });

  it.each([
    ['local', 'Local'],
    ['cloud', 'Cloud'],
    ['', ''],
    ['Local', 'Local'],
  ])('capitalizes %j as %j', (text, expected) => {
    expect(capitalize(text)).toBe(expected);
  });
});

describe('file name', () => {
  it.each([
    ['/home/ann/talk.m4a', 'talk.m4a'],
    ['talk.m4a', 'talk.m4a'],
    ['/media/usb/Interview 2 (final).mkv', 'Interview 2 (final).mkv'],
    ['/home/ann/odd/', 'odd'],
  ])('%s → %s', (path, name) => expect(fileName(path)).toBe(name));
});
