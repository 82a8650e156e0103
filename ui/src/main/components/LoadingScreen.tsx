interface Props {
  /** The start-up failure, if a load failed; the core never retries by itself. */
  failure: string | null;
  retrying: boolean;
  onRetry(): void;
}

export function LoadingScreen({ failure, retrying, onRetry }: Props) {
  return (
    <div class="loading" data-testid="loading-screen">
      <svg class="loading__logo" width="48" height="48" viewBox="0 0 48 48" aria-hidden="true">
        <rect class="loading__logo-tile" width="48" height="48" rx="12" />
        <rect class="loading__logo-bar" x="10.5" y="20" width="3" height="8" rx="1.5" />
        <rect class="loading__logo-bar" x="16.5" y="16" width="3" height="16" rx="1.5" />
        <rect class="loading__logo-bar" x="22.5" y="12" width="3" height="24" rx="1.5" />
        <rect class="loading__logo-bar" x="28.5" y="17" width="3" height="14" rx="1.5" />
        <rect class="loading__logo-bar" x="34.5" y="21" width="3" height="6" rx="1.5" />
      </svg>
      <div class="loading__line">
        <span class="loading__dot pulse-rec" aria-hidden="true" />
        <span class="loading__text" role="status">
          Starting Murmurly…
        </span>
      </div>
      {failure !== null && (
        // A failed load would otherwise leave this screen up until a reload
        // that a window without a menu cannot do.
        <div class="loading__failure fade-in">
          <p class="loading__error" data-testid="startup-error">
            {failure}
          </p>
          <button
            type="button"
            class="btn btn--secondary btn--small"
            data-testid="startup-retry"
            disabled={retrying}
            onClick={onRetry}
          >
            Retry
          </button>
        </div>
      )}
    </div>
  );
}
