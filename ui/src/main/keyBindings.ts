// How to dictate by a key the desktop binds, when the application's own
// global shortcut cannot be had: the desktop runs murmurly-ctl.

export interface DesktopBinding {
  desktop: string;
  lines: string[];
  note?: string;
}

export const DESKTOP_BINDINGS: readonly DesktopBinding[] = [
  {
    desktop: 'sway',
    lines: ['bindsym --no-repeat <keys> exec murmurly-ctl press', 'bindsym --release <keys> exec murmurly-ctl release'],
  },
  {
    desktop: 'Hyprland',
    lines: ['bind = MODS, KEY, exec, murmurly-ctl press', 'bindr = MODS, KEY, exec, murmurly-ctl release'],
  },
  {
    desktop: 'KDE, GNOME',
    lines: ['murmurly-ctl toggle'],
    note: 'as a custom shortcut in the keyboard settings; these fire on press only, so they toggle',
  },
];

export const SINGLE_KEY_ADVICE =
  'Hold to talk through a desktop binding works best on a single key (F9, say): a release binding on a ' +
  'chord may not fire when the modifier is let go first.';

/** The status says the chosen shortcut was tried and cannot be had. */
export function shortcutRefused(status: { active: boolean; error: string | null } | null): boolean {
  return status !== null && !status.active && status.error !== null;
}

/** The desktop gives applications no global shortcut: no other key would work either. */
export function noGlobalShortcuts(status: { available?: boolean } | null): boolean {
  return status !== null && status.available === false;
}

/**
 * Offer the desktop's own shortcut running murmurly-ctl: where Murmurly can add one and the
 * desktop gives applications no global shortcut, or once it was added (to remove it again).
 */
export function desktopShortcutOffered(
  status: { available?: boolean } | null,
  desktop: { desktop: string | null; added: boolean } | null,
): boolean {
  return desktop !== null && desktop.desktop !== null && (desktop.added || noGlobalShortcuts(status));
}
