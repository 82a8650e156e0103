import { describe, expect, it } from 'vitest';
import { shortcutFromKeyDown, type KeyDown } from './keyCapture';

const LINUX = 'Linux x86_64';
const MAC = 'MacIntel';

type Modifier = 'ctrl' | 'alt' | 'shift' | 'meta';

function keyDown(code: string, key: string, ...held: Modifier[]): KeyDown {
  return {
    code,
    key,
    ctrlKey: held.includes('ctrl'),
    altKey: held.includes('alt'),
    shiftKey: held.includes('shift'),
    metaKey: held.includes('meta'),
  };
}

describe('key-down to shortcut text', () => {
  it.each<[string, KeyDown, string, string | null]>([
    // Main keys by physical code, whatever the layout types.
    ['a letter by its code', keyDown('KeyS', 's'), LINUX, 'S'],
    ['the code wins over a layout letter', keyDown('KeyQ', 'a'), LINUX, 'Q'],
    ['a digit', keyDown('Digit7', '&'), LINUX, '7'],
    ['a function key', keyDown('F5', 'F5'), LINUX, 'F5'],
    ['a two-digit function key', keyDown('F12', 'F12'), LINUX, 'F12'],
    ['F13 is passed on for the core to judge', keyDown('F13', 'F13'), LINUX, 'F13'],
    ['Space', keyDown('Space', ' ', 'alt'), LINUX, 'Alt+Space'],
    ['Enter', keyDown('Enter', 'Enter'), LINUX, 'Enter'],
    ['Tab', keyDown('Tab', 'Tab', 'ctrl'), LINUX, 'Ctrl+Tab'],
    ['Escape alone binds Escape', keyDown('Escape', 'Escape'), LINUX, 'Escape'],
    ['backquote', keyDown('Backquote', '`', 'ctrl'), LINUX, 'Ctrl+`'],
    ['another one-character key, upper-cased', keyDown('Slash', '/', 'ctrl'), LINUX, 'Ctrl+/'],
    ['a one-character key of an unknown code', keyDown('', 'é'), LINUX, 'É'],
    ['the numpad enter is not Enter', keyDown('NumpadEnter', 'Enter'), LINUX, null],
    // Keys that cannot end a shortcut: listening goes on.
    ['Control alone', keyDown('ControlLeft', 'Control', 'ctrl'), LINUX, null],
    ['Alt alone', keyDown('AltRight', 'Alt', 'alt'), LINUX, null],
    ['Shift alone', keyDown('ShiftLeft', 'Shift', 'shift'), LINUX, null],
    ['Meta alone', keyDown('MetaLeft', 'Meta', 'meta'), LINUX, null],
    ['an arrow key', keyDown('ArrowUp', 'ArrowUp', 'ctrl'), LINUX, null],
    ['a named key of no rule', keyDown('PageDown', 'PageDown'), LINUX, null],
    ['a dead key', keyDown('BracketLeft', 'Dead'), LINUX, null],
    // Modifier order is fixed, not the order of pressing.
    ['Ctrl+Shift+S', keyDown('KeyS', 'S', 'shift', 'ctrl'), LINUX, 'Ctrl+Shift+S'],
    ['all four', keyDown('KeyK', 'k', 'meta', 'shift', 'alt', 'ctrl'), LINUX, 'Ctrl+Alt+Shift+Win+K'],
    ['Command is Win off a Mac', keyDown('KeyK', 'k', 'meta'), 'Win32', 'Win+K'],
    ['Command is Cmd on a Mac', keyDown('KeyK', 'k', 'meta'), MAC, 'Cmd+K'],
    ['the platform check ignores case', keyDown('KeyK', 'k', 'meta', 'alt'), 'macOS', 'Alt+Cmd+K'],
    ['an empty platform string is not a Mac', keyDown('KeyK', 'k', 'meta'), '', 'Win+K'],
  ])('%s', (_name, event, platform, expected) => {
    expect(shortcutFromKeyDown(event, platform)).toBe(expected);
  });
});
