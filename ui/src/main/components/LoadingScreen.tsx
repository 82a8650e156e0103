export function LoadingScreen() {
  return (
    <div class="loading" data-testid="loading-screen">
      <span class="loading__dot pulse-rec" aria-hidden="true" />
      <span class="loading__text">Starting Murmurly…</span>
    </div>
  );
}
