// Turns one key-down into the shortcut text the core's hotkey grammar reads
// ("Ctrl+Shift+S", "Alt+Space", "F5").

/** The members of a KeyboardEvent the mapping reads. */
export interface KeyDown {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const NAMED_CODES = new Set(['Space', 'Enter', 'Tab', 'Escape']);
const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta']);
const FUNCTION_CODE = /^F\d{1,2}$/;

/**
 * The main key of a key-down, or null for a key that cannot end a shortcut
 * (a modifier alone, an arrow, a key with a long name).
 */
export function mainKey(code: string, key: string): string | null {
  if (code.startsWith('Key')) return code.slice('Key'.length);
  if (code.startsWith('Digit')) return code.slice('Digit'.length);
  if (FUNCTION_CODE.test(code)) return code;
  if (NAMED_CODES.has(code)) return code;
  if (code === 'Backquote') return '`';
  if (MODIFIER_KEYS.has(key)) return null;
  // Counted by code point, so a character outside the basic plane is one.
  if ([...key].length === 1) return key.toUpperCase();
  return null;
}

/**
 * Modifier names in a fixed order, whatever order they were pressed in. The
 * Command/Super key is "Cmd" where the platform string names a Mac, else "Win".
 */
export function modifierNames(event: KeyDown, platform: string): string[] {
  const names: string[] = [];
  if (event.ctrlKey) names.push('Ctrl');
  if (event.altKey) names.push('Alt');
  if (event.shiftKey) names.push('Shift');
  if (event.metaKey) names.push(platform.toLowerCase().includes('mac') ? 'Cmd' : 'Win');
  return names;
}

/** The shortcut text, or null when the key-down has no main key and listening goes on. */
export function shortcutFromKeyDown(event: KeyDown, platform: string): string | null {
  const key = mainKey(event.code, event.key);
  if (key === null) return null;
  return [...modifierNames(event, platform), key].join('+');
}
