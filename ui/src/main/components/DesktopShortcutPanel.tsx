import { useState } from 'preact/hooks';
import * as commands from '../../core/commands';
import type { DesktopShortcutStatus } from '../../core/types';
import { useReportError } from '../useReportError';
import { Kbd } from './Kbd';

/**
 * Adds (or removes) a keyboard shortcut of the desktop's own that starts and stops dictation
 * through murmurly-ctl, for desktops that give applications no global shortcut.
 */
export function DesktopShortcutPanel({
  status,
  binding,
  onChange,
}: {
  status: DesktopShortcutStatus;
  /** The keys a new shortcut gets: the hotkey chosen above. */
  binding: string;
  onChange: (status: DesktopShortcutStatus) => void;
}) {
  const reportError = useReportError();
  const [busy, setBusy] = useState(false);
  const desktop = status.desktop ?? 'the desktop';

  const run = (change: () => Promise<DesktopShortcutStatus>) => {
    setBusy(true);
    change()
      .then(onChange, reportError)
      .finally(() => setBusy(false));
  };

  return (
    <div class="desktop-shortcut" data-testid="settings-desktop-shortcut">
      {status.added ? (
        <p class="settings-hint" data-testid="settings-desktop-shortcut-added">
          {desktop} starts and stops dictation on <Kbd small>{status.keys ?? '?'}</Kbd>: a custom shortcut running{' '}
          <code>{status.command}</code>. You can change its keys in {desktop}&apos;s keyboard settings.
        </p>
      ) : (
        <p class="settings-hint" data-testid="settings-desktop-shortcut-offer">
          Let {desktop} start and stop dictation on <Kbd small>{binding}</Kbd>: Murmurly adds a custom shortcut to its
          keyboard settings. Choose other keys above first if you like.
        </p>
      )}
      <button
        type="button"
        class="btn btn--secondary"
        data-testid={status.added ? 'settings-desktop-shortcut-remove' : 'settings-desktop-shortcut-add'}
        disabled={busy}
        onClick={() =>
          run(status.added ? commands.removeDesktopShortcut : () => commands.addDesktopShortcut(binding))
        }
      >
        {status.added ? `Remove the ${desktop} shortcut` : `Add a ${desktop} shortcut`}
      </button>
    </div>
  );
}
