interface Props {
  /** The start-up failure, if a load failed; the core never retries by itself. */
  failure: string | null;
  retrying: boolean;
  onRetry(): void;
}

export function LoadingScreen({ failure, retrying, onRetry }: Props) {
  return (
    <div class="loading" data-testid="loading-screen">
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
