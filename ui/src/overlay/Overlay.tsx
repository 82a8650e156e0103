import { useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import { BAR_COUNT, TICK_INTERVAL_MS, barHeight, barTone, nextTick, stateLine } from './bars';

interface Shown {
  state: string;
  /** When the state arrived; the transcribing shape is computed for this instant. */
  since: number;
}

const BAR_INDEXES = Array.from({ length: BAR_COUNT }, (_, index) => index);

export function Overlay() {
  const [shown, setShown] = useState<Shown>({ state: 'idle', since: Date.now() });
  const [tick, setTick] = useState(0);

  useEffect(
    () =>
      listen('overlay-state', (payload) => {
        const state = typeof payload?.state === 'string' ? payload.state : '';
        setShown({ state, since: Date.now() });
      }),
    [],
  );

  // Only recording animates. The tick survives other states, so the next
  // recording continues from where the last one stopped.
  useEffect(() => {
    if (shown.state !== 'recording') return;
    const timer = setInterval(() => setTick(nextTick), TICK_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [shown.state]);

  return (
    <div class="overlay-panel glass" data-testid="overlay-panel" data-state={shown.state}>
      <div class="overlay-bars" aria-hidden="true">
        {BAR_INDEXES.map((index) => {
          const tone = barTone(shown.state, index, tick);
          return (
            <span
              key={index}
              class={`overlay-bar overlay-bar--${tone}`}
              data-testid="overlay-bar"
              data-tone={tone}
              style={{ height: `${barHeight(shown.state, index, tick, shown.since)}px` }}
            />
          );
        })}
      </div>
      <div class="overlay-text">
        <span class="overlay-name">Murmurly</span>
        <span class="overlay-state" data-testid="overlay-state-text">
          {stateLine(shown.state)}
        </span>
      </div>
    </div>
  );
}
