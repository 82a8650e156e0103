import { TriangleAlert } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { listen } from '../../bridge';
import * as commands from '../../core/commands';
import type { DatabaseNotice as Notice } from '../../core/types';

/**
 * Tells the user once that start-up found the database damaged, kept it aside
 * and began a new one. The core hands the notice over only once, so a page
 * built again (the window reopened from the tray) does not repeat it.
 */
export function DatabaseNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    let live = true;
    const take = () => {
      commands.takeDatabaseNotice().then(
        (taken) => {
          if (live && taken) setNotice(taken);
        },
        () => undefined,
      );
    };
    // Start-up may still be opening the database: its event says when.
    const unlisten = listen('database-notice', take);
    take();
    return () => {
      live = false;
      unlisten();
    };
  }, []);

  if (!notice) return null;
  return (
    <div class="card card--padded database-notice" role="alert" data-testid="dashboard-database-notice">
      <TriangleAlert size={15} class="shortcut-notice__icon" aria-hidden="true" />
      <p class="database-notice__text" data-testid="dashboard-database-notice-text">
        {notice.message}
      </p>
      <button
        type="button"
        class="btn btn--secondary"
        data-testid="dashboard-database-notice-dismiss"
        onClick={() => setNotice(null)}
      >
        Dismiss
      </button>
    </div>
  );
}
