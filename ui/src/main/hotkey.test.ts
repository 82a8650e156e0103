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

// Lets the handler's queued commands go out.
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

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
  ])('%s', async (_name, events, expected) => {
    const { handle, calls } = recordingHandler();
    for (const event of events) handle(event);
    await settled();
    expect(calls).toEqual(expected);
  });

  it('ignores payloads that are not objects', async () => {
    const { handle, calls } = recordingHandler();
    for (const payload of [null, undefined, 'pressed', 3]) handle(payload as unknown as HotkeyEvent);
    await settled();
    expect(calls).toEqual([]);
  });

  it('reports failures by their text and does not reset the toggle flag', async () => {
    const { handle, calls, errors } = recordingHandler(['start']);
    handle(toggle('toggled'));
    handle(toggle('toggled'));
    await settled();
    expect(calls).toEqual(['start', 'stop']);
    expect(errors).toEqual(['start failed']);
  });

  it('stops only once the start before it has been answered', async () => {
    const calls: string[] = [];
    let answerStart: (value: unknown) => void = () => undefined;
    const handle = createHotkeyHandler({
      start: () => {
        calls.push('start');
        return new Promise((resolve) => (answerStart = resolve));
      },
      stop: () => {
        calls.push('stop');
        return Promise.resolve('text');
      },
      onError: () => undefined,
    });
    handle(ptt('pressed'));
    handle(ptt('released'));
    await settled();
    expect(calls).toEqual(['start']);
    answerStart(null);
    await settled();
    expect(calls).toEqual(['start', 'stop']);
  });

  it('starts without waiting for the previous stop', async () => {
    const calls: Call[] = [];
    const handle = createHotkeyHandler({
      start: () => {
        calls.push('start');
        return Promise.resolve(null);
      },
      stop: () => {
        calls.push('stop');
        return new Promise(() => undefined);  // a transcription still running
      },
      onError: () => undefined,
    });
    handle(ptt('pressed'));
    handle(ptt('released'));
    await settled();
    handle(ptt('pressed'));
    await settled();
    expect(calls).toEqual(['start', 'stop', 'start']);
  });

  it('keeps a separate flag per subscription', async () => {
    const first = recordingHandler();
    first.handle(toggle('toggled'));
    const second = recordingHandler();
    second.handle(toggle('toggled'));
    await settled();
    expect(second.calls).toEqual(['start']);
  });
});
