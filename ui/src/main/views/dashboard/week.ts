// The dashboard's seven-day chart: which days it shows and what it says of
// each. Days are UTC dates, as `summary` counts them.
import type { DailyCount } from '../../../core/types';
import { formatCount } from '../../../lib/format';

const DAY_MS = 24 * 60 * 60 * 1000;
export const CHART_DAYS = 7;

export interface ChartDay {
  /** YYYY-MM-DD, a UTC date. */
  day: string;
  words: number;
  count: number;
}

/**
 * Today's UTC date and the six dates before it, oldest first, each with the
 * words and dictations `summary` counted for it; a date it did not list
 * (no dictation that day) has none. `summary` may also list the day before
 * these seven: it is left out.
 */
export function chartDays(summaryDays: readonly DailyCount[], now: number): ChartDay[] {
  const byDay = new Map(summaryDays.map((entry) => [entry.day, entry]));
  const today = Math.floor(now / DAY_MS) * DAY_MS;
  const days: ChartDay[] = [];
  for (let back = CHART_DAYS - 1; back >= 0; back -= 1) {
    const day = new Date(today - back * DAY_MS).toISOString().slice(0, 10);
    const entry = byDay.get(day);
    days.push({ day, words: entry?.words ?? 0, count: entry?.count ?? 0 });
  }
  return days;
}

/** A bar's height in percent of the tallest; a day with words is never flat. */
export function barPercent(words: number, most: number): number {
  if (words <= 0 || most <= 0) return 0;
  return Math.max(4, Math.round((words / most) * 100));
}

const counted = (count: number, one: string, many: string, locale?: string) =>
  `${formatCount(count, locale)} ${count === 1 ? one : many}`;

/** "Fri 14" under the bar, in the locale's words for the UTC date. */
export function dayCaption(day: string, locale?: string): string {
  const date = new Date(`${day}T00:00:00Z`);
  const weekday = date.toLocaleDateString(locale, { weekday: 'short', timeZone: 'UTC' });
  return `${weekday} ${date.getUTCDate()}`;
}

/** What a screen reader says of a bar: "Friday, March 14: 120 words in 3 dictations". */
export function dayDescription(entry: ChartDay, locale?: string): string {
  const date = new Date(`${entry.day}T00:00:00Z`).toLocaleDateString(locale, {
    weekday: 'long',
    month: 'long',
    day: 'numeric',
    timeZone: 'UTC',
  });
  if (entry.count === 0) return `${date}: no dictations`;
  const words = counted(entry.words, 'word', 'words', locale);
  return `${date}: ${words} in ${counted(entry.count, 'dictation', 'dictations', locale)}`;
}
