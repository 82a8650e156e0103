import { useEffect, useState } from 'preact/hooks';
import { listen } from '../../../bridge';
import * as commands from '../../../core/commands';
import type { TypingStatus } from '../../../core/types';
import { useReportError } from '../../useReportError';

const BACKEND_LABELS: Record<string, string> = {
  'virtual-keyboard': "through the desktop's virtual keyboard",
  'remote-desktop-portal': "through the desktop's remote-desktop portal",
  xtest: 'through XTEST (X11 windows)',
};

function typingLabel(status: TypingStatus): string {
  if (status.backend === null) return 'not available here';
  return BACKEND_LABELS[status.backend] ?? status.backend;
}

function insertLabel(status: TypingStatus): string {
  const permission = status.refused ? ' The desktop has not allowed Murmurly to type.' : '';
  if (status.insert === 'type') return `Dictations are typed key by key.${permission}`;
  const restored =
    status.clipboardRestored === null
      ? ''
      : status.clipboardRestored
        ? ' The last paste put your clipboard back as it was.'
        : ' The last paste could not put your clipboard back.';
  return `Dictations are pasted through the clipboard.${restored}${permission}`;
}

/** How dictations reach other applications, and a new question to a desktop that refused. */
export function TypingStatusLine() {
  const reportError = useReportError();
  const [status, setStatus] = useState<TypingStatus | null>(null);
  const [asking, setAsking] = useState(false);

  useEffect(() => {
    let shown = true;
    const unlisten = listen('typing-status', (next) => setStatus(next));
    // An event that came first is newer than this answer.
    commands.getTypingStatus().then(
      (answer) => shown && setStatus((current) => current ?? answer),
      () => undefined,
    );
    return () => {
      shown = false;
      unlisten();
    };
  }, []);

  if (!status) return null;

  const askAgain = () => {
    setAsking(true);
    commands
      .askTypingPermission()
      .then(setStatus, reportError)
      .finally(() => setAsking(false));
  };

  return (
    <div class="typing-status" data-testid="settings-typing">
      <p class="settings-hint" data-testid="settings-typing-backend">
        Typing into other applications: {typingLabel(status)}
      </p>
      <p class="settings-hint" data-testid="settings-typing-insert">
        {insertLabel(status)}
      </p>
      {status.error && (
        <p class="settings-hint typing-status__error" data-testid="settings-typing-error">
          {status.error}
        </p>
      )}
      {status.refused && (
        <button
          type="button"
          class="btn btn--secondary typing-status__ask"
          data-testid="settings-typing-ask"
          disabled={asking}
          onClick={askAgain}
        >
          {asking ? 'Asking the desktop…' : 'Ask the desktop again'}
        </button>
      )}
    </div>
  );
}
