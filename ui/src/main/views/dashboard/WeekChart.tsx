import type { DailyCount } from '../../../core/types';
import { formatCount } from '../../../lib/format';
import { barPercent, chartDays, dayCaption, dayDescription } from './week';

interface Props {
  /** `summary`'s per-day counts; none before the first summary has come. */
  days: readonly DailyCount[] | undefined;
  now: number;
}

/** Words dictated on each of the last seven UTC dates, today at the right. */
export function WeekChart({ days, now }: Props) {
  const week = chartDays(days ?? [], now);
  const most = Math.max(0, ...week.map((entry) => entry.words));
  return (
    <section class="card card--padded week" aria-labelledby="week-heading" data-testid="week-chart">
      <div class="week__header">
        <h2 class="caption week__heading" id="week-heading">
          Words per day
        </h2>
        <span class="week__note">Last 7 days, UTC</span>
      </div>
      <ol class="plain-list week__bars">
        {week.map((entry, index) => {
          const today = index === week.length - 1;
          return (
            <li
              key={entry.day}
              class={`week__day${today ? ' week__day--today' : ''}`}
              aria-label={dayDescription(entry)}
              title={dayDescription(entry)}
              data-testid="week-day"
              data-day={entry.day}
              data-words={String(entry.words)}
              data-count={String(entry.count)}
            >
              <span class="week__value" aria-hidden="true">
                {formatCount(entry.words)}
              </span>
              <span class="week__track" aria-hidden="true">
                <span
                  class={`week__bar${entry.words > 0 ? '' : ' week__bar--empty'}`}
                  style={entry.words > 0 ? { height: `${barPercent(entry.words, most)}%` } : undefined}
                />
              </span>
              <span class="week__caption" aria-hidden="true">
                {today ? 'Today' : dayCaption(entry.day)}
              </span>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
