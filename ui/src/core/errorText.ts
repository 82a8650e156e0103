/**
 * The text to show for a failure. Commands reject with the core's own text,
 * which is shown unchanged; anything else (a programming error, a bridge
 * failure) is reduced to its message so a toast never shows "[object Object]".
 */
export function errorText(failure: unknown): string {
  if (typeof failure === 'string') return failure;
  if (failure instanceof Error) return failure.message;
  if (failure === undefined) return 'unknown error';
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}
