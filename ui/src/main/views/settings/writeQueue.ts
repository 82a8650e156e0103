/**
 * Runs settings writes one after another. Every change writes a whole
 * record built from the settings the core last returned; two writes in
 * flight at once would each put the other's member back to its old value.
 * A write is started only when the one before has ended (however it ended),
 * so it builds its record from what that one saved.
 */
export function createWriteQueue(): (write: () => Promise<unknown>) => Promise<void> {
  let last: Promise<unknown> = Promise.resolve();
  return (write) => {
    const turn = last.then(write, write);
    last = turn.catch(() => undefined);
    return last as Promise<void>;
  };
}
