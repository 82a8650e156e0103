import { describe, expect, it } from 'vitest';
import { createWriteQueue } from './writeQueue';

/** A stand-in for update_settings: answers later with the record as saved. */
function slowStore(initial: Record<string, unknown>) {
  let saved = { ...initial };
  return {
    read: () => saved,
    write: (record: Record<string, unknown>, delayMs: number) =>
      new Promise<void>((done) =>
        setTimeout(() => {
          saved = { ...record };
          done();
        }, delayMs),
      ),
  };
}

describe('settings write queue', () => {
  it('keeps both of two changes made while the first is still on its way', async () => {
    const store = slowStore({ hotkeyMode: 'ptt', autoInject: true });
    const inTurn = createWriteQueue();
    const first = inTurn(() => store.write({ ...store.read(), hotkeyMode: 'toggle' }, 30));
    const second = inTurn(() => store.write({ ...store.read(), autoInject: false }, 0));
    await Promise.all([first, second]);
    expect(store.read()).toEqual({ hotkeyMode: 'toggle', autoInject: false });
  });

  it('goes on with the next write after a failed one', async () => {
    const inTurn = createWriteQueue();
    const ran: string[] = [];
    await Promise.all([
      inTurn(() => Promise.reject(new Error('database not initialized'))),
      inTurn(async () => {
        ran.push('second');
      }),
    ]);
    expect(ran).toEqual(['second']);
  });
});
