// Display texts for numbers and times. Each takes what it depends on (the
// current time, the locale) as a parameter so it gives the same text in tests.

const MINUTE = 60;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const WEEK = 7 * DAY;

// RFC 3339 as the core writes it, with a fraction of any length. Some engines
// refuse more than three fraction digits, so the fraction is cut to
// milliseconds before parsing.
const RFC3339 = /^(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2})(?:\.(\d+))?([Zz]|[+-]\d{2}:\d{2})$/;

/** Milliseconds since the epoch, or NaN when the text is not a date and time. */
export function parseTimestamp(text: string): number {
  const parts = RFC3339.exec(text);
  if (!parts) return Date.parse(text);
  const [, dateTime, fraction = '', offset] = parts;
  const millis = fraction === '' ? '' : `.${fraction.slice(0, 3).padEnd(3, '0')}`;
  return Date.parse(`${dateTime.replace(/[t ]/, 'T')}${millis}${offset.toUpperCase()}`);
}

/**
 * "just now", "5m ago", "3h ago", "2d ago", then the date. A time in the
 * future reads "just now"; a text that is not a time is shown as it is.
 */
export function relativeTime(text: string, now: number, locale?: string): string {
  const then = parseTimestamp(text);
  if (Number.isNaN(then)) return text;
  const age = (now - then) / 1000;
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  if (age < WEEK) return `${Math.floor(age / DAY)}d ago`;
  return new Date(then).toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' });
}

/**
 * "999ms", "1.5s", "1m 1s". Rounding happens before the unit is chosen, so a
 * recording just short of a minute reads "1m 0s" rather than "60.0s", and one
 * just short of two minutes "2m 0s" rather than "1m 60s".
 */
export function formatDuration(milliseconds: number): string {
  if (milliseconds < 1000) return `${milliseconds}ms`;
  const tenths = Math.round(milliseconds / 100);
  if (tenths < 600) return `${(tenths / 10).toFixed(1)}s`;
  const seconds = Math.round(milliseconds / 1000);
  return `${Math.floor(seconds / MINUTE)}m ${seconds % MINUTE}s`;
}

/** "466 MB" below 1024 MB, else gigabytes with one decimal: "1.0 GB", "3.0 GB". */
export function formatModelSize(sizeMb: number): string {
  return sizeMb < 1024 ? `${sizeMb} MB` : `${(sizeMb / 1024).toFixed(1)} GB`;
}

/** Words per minute with exactly one decimal; "0.0" before any summary. */
export function formatWordsPerMinute(wordsPerMinute: number | null | undefined): string {
  return (Number.isFinite(wordsPerMinute) ? (wordsPerMinute as number) : 0).toFixed(1);
}

/** A count with the locale's digit grouping; 0 before any summary. */
export function formatCount(count: number | null | undefined, locale?: string): string {
  return (Number.isFinite(count) ? (count as number) : 0).toLocaleString(locale);
}

/** "local" → "Local". Only the first character changes. */
export function capitalize(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

/** The last part of a path: "/home/ann/talk.m4a" → "talk.m4a". */
export function fileName(path: string): string {
  const trimmed = path.replace(/\/+$/, '');
  const slash = trimmed.lastIndexOf('/');
  return slash < 0 ? trimmed : trimmed.slice(slash + 1);
}
