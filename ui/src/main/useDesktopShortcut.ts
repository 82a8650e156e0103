import { useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import * as commands from '../core/commands';
import type { DesktopShortcutStatus } from '../core/types';

/**
 * The desktop's own shortcut running murmurly-ctl, as the core last told; null until it has.
 * The setter takes a command's answer, which is as new as any event.
 */
export function useDesktopShortcut(): [DesktopShortcutStatus | null, (status: DesktopShortcutStatus) => void] {
  const [status, setStatus] = useState<DesktopShortcutStatus | null>(null);
  useEffect(() => {
    let shown = true;
    const unlisten = listen('desktop-shortcut', (next) => setStatus(next));
    // An event that came first is newer than this answer.
    commands.getDesktopShortcut().then(
      (answer) => shown && setStatus((current) => current ?? answer),
      () => undefined,
    );
    return () => {
      shown = false;
      unlisten();
    };
  }, []);
  return [status, setStatus];
}
