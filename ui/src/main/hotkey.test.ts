import { describe, expect, it } from 'vitest';
import type { HotkeyEvent } from '../core/types';
import { createHotkeyHandler } from './hotkey';

type Call = 'start' | 'stop';

function recordingHandler(failing: Call[] = []) {
  const calls: Call[] = [];
  const errors: string[] = [];
  const action = (name: Call) => () => {
    calls.push(name);
    return failing.includes(name) ? Promise.reject(`${name} failed`) : Promise.resolve(null);
  };
  const handle = createHotkeyHandler({
    start: action('start'),
    stop: action('stop'),
    onError: (text) => errors.push(text),
  });
  return { handle, calls, errors };
}

const ptt = (kind: string): HotkeyEvent => ({ kind, mode: 'ptt' });
const toggle = (kind: string): HotkeyEvent => ({ kind, mode: 'toggle' });

describe('hotkey events to dictation commands', () => {
  it.each<[string, HotkeyEvent[], Call[]]>([
    ['ptt: press starts, release stops', [ptt('pressed'), ptt('released')], ['start', 'stop']],
    ['ptt: every press starts, even twice in a row', [ptt('pressed'), ptt('pressed')], ['start', 'start']],
    ['ptt: "toggled" is ignored', [ptt('toggled')], []],
    ['toggle: toggles alternate start and stop', [toggle('toggled'), toggle('toggled'), toggle('toggled')], ['start', 'stop', 'start']],
    ['toggle: press and release do nothing', [toggle('pressed'), toggle('released')], []],
    ['toggle: press/release between toggles do not move the flag', [toggle('toggled'), toggle('released'), toggle('toggled')], ['start', 'stop']],
    ['unknown mode behaves as toggle', [{ kind: 'toggled', mode: 'hold' }, { kind: 'toggled', mode: '' }], ['start', 'stop']],
    ['the flag survives ptt events in between', [toggle('toggled'), ptt('pressed'), ptt('released'), toggle('toggled')], ['start', 'start', 'stop', 'stop']],
    ['mode is compared exactly', [{ kind: 'pressed', mode: 'PTT' }], []],
  ])('%s', (_name, events, expected) => {
    const { handle, calls } = recordingHandler();
    for (const event of events) handle(event);
    expect(calls).toEqual(expected);
  });

  it('ignores payloads that are not objects', () => {
    const { handle, calls } = recordingHandler();
    for (const payload of [null, undefined, 'pressed', 3]) handle(payload as unknown as HotkeyEvent);
    expect(calls).toEqual([]);
  });

  it('reports failures by their text and does not reset the toggle flag', async () => {
    const { handle, calls, errors } = recordingHandler(['start']);
    handle(toggle('toggled'));
    handle(toggle('toggled'));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(calls).toEqual(['start', 'stop']);
    expect(errors).toEqual(['start failed']);
  });

  it('does not wait for one reply before handling the next event', () => {
    const calls: Call[] = [];
    const never = (name: Call) => () => {
      calls.push(name);
      return new Promise(() => undefined);
    };
    const handle = createHotkeyHandler({ start: never('start'), stop: never('stop'), onError: () => undefined });
    handle(ptt('pressed'));
    handle(ptt('released'));
    expect(calls).toEqual(['start', 'stop']);
  });

  it('keeps a separate flag per subscription', () => {
    const first = recordingHandler();
    first.handle(toggle('toggled'));
    const second = recordingHandler();
    second.handle(toggle('toggled'));
    expect(second.calls).toEqual(['start']);
  });
});
