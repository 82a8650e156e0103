// A read-only view of the records the page received at start-up, with a way to
// ask again when the core was not ready (the core never retries by itself).

import type { AuthStatus, Settings } from '../../core/types';
import type { StartupOutcome } from '../startup';
import { useAppState } from '../useAppState';

interface Props {
  outcome: StartupOutcome;
  retrying: boolean;
  onRetry(): void;
}

function shownValue(value: unknown): string {
  return typeof value === 'string' ? value : JSON.stringify(value) ?? String(value);
}

function RecordRows({ record, prefix }: { record: Settings | AuthStatus; prefix: string }) {
  // Every key the core sent, in its order, so the view shows exactly what arrived.
  return (
    <dl class="card divided snapshot__rows" data-testid={`${prefix}-record`}>
      {Object.entries(record).map(([key, value]) => (
        <div class="snapshot__row" key={key}>
          <dt class="snapshot__key">{key}</dt>
          <dd
            class={`snapshot__value${value === null ? ' snapshot__value--null' : ''}`}
            data-testid={`${prefix}-${key}`}
            data-json={JSON.stringify(value)}
          >
            {shownValue(value)}
          </dd>
        </div>
      ))}
    </dl>
  );
}

function Failure({ testId, text, retrying, onRetry }: { testId: string; text: string } & Omit<Props, 'outcome'>) {
  return (
    <div class="card card--padded snapshot__failure">
      <p class="snapshot__error" data-testid={testId} role="alert">
        {text}
      </p>
      <button
        type="button"
        class="btn btn--secondary"
        data-testid={`${testId}-retry`}
        disabled={retrying}
        onClick={onRetry}
      >
        {retrying ? 'Retrying…' : 'Retry'}
      </button>
    </div>
  );
}

export function SettingsSnapshot({ outcome, retrying, onRetry }: Props) {
  const settings = useAppState((state) => state.settings);
  const auth = useAppState((state) => state.auth);

  return (
    <div class="view">
      <div class="view__column view__column--narrow">
        <header>
          <h1 class="view__title">Settings</h1>
          <p class="view__subtitle">As stored by the core.</p>
        </header>
        <section class="snapshot__section">
          <h2 class="caption snapshot__heading">Settings record</h2>
          {outcome.settingsError !== null ? (
            <Failure testId="settings-error" text={outcome.settingsError} retrying={retrying} onRetry={onRetry} />
          ) : (
            settings && <RecordRows record={settings} prefix="settings" />
          )}
        </section>
        {(auth || outcome.authError !== null) && (
          <section class="snapshot__section">
            <h2 class="caption snapshot__heading">Account status</h2>
            {outcome.authError !== null ? (
              <Failure testId="auth-error" text={outcome.authError} retrying={retrying} onRetry={onRetry} />
            ) : (
              auth && <RecordRows record={auth} prefix="auth" />
            )}
          </section>
        )}
      </div>
    </div>
  );
}
