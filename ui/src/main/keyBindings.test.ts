import { describe, expect, it } from 'vitest';
import { desktopShortcutOffered } from './keyBindings';

describe("the desktop's own shortcut", () => {
  const gnome = (added: boolean) => ({ desktop: 'GNOME', added });
  it.each<[string, { available?: boolean } | null, { desktop: string | null; added: boolean } | null, boolean]>([
    ['is offered where the desktop gives no global shortcut', { available: false }, gnome(false), true],
    ['is not offered where the global shortcut can be had', { available: true }, gnome(false), false],
    ['is not offered before the core has told', null, gnome(false), false],
    ['stays offered once added, to remove it again', { available: true }, gnome(true), true],
    ['is not offered where Murmurly can add none', { available: false }, { desktop: null, added: false }, false],
    ['is not offered before its status is known', { available: false }, null, false],
  ])('%s', (_name, status, desktop, offered) => {
    expect(desktopShortcutOffered(status, desktop)).toBe(offered);
  });
});
