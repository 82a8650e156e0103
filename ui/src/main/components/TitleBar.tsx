import { Minus, Square, X } from 'lucide-preact';
import type { JSX } from 'preact';
import { shell } from '../../bridge';
import { useAppState } from '../useAppState';
import { Logo } from './Logo';

const CAPTURE_LABELS: Record<string, string> = {
  recording: 'Listening',
  transcribing: 'Transcribing',
};

/** Elements inside the bar that keep their own mouse handling instead of moving the window. */
const NO_DRAG = 'button, a, input, select, textarea, [data-no-drag]';

function startDragFrom(event: JSX.TargetedMouseEvent<HTMLElement>) {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (target?.closest(NO_DRAG)) return;
  // The shell moves the window itself; a failure only means the window stays put.
  shell.startDrag().catch(() => undefined);
}

function CaptureIndicator() {
  const capture = useAppState((state) => state.capture);
  const label = Object.prototype.hasOwnProperty.call(CAPTURE_LABELS, capture) ? CAPTURE_LABELS[capture] : null;
  if (!label) return null;
  return (
    <span class="titlebar__status" data-testid="titlebar-capture" role="status">
      <span class={`titlebar__status-dot titlebar__status-dot--${capture} pulse-rec`} aria-hidden="true" />
      {label}
    </span>
  );
}

export function TitleBar() {
  return (
    <header class="titlebar" data-testid="titlebar" onMouseDown={startDragFrom}>
      <div class="titlebar__brand">
        <Logo />
        <span class="titlebar__name">Murmurly</span>
        <CaptureIndicator />
      </div>
      <div class="titlebar__controls" data-no-drag>
        <button
          type="button"
          class="titlebar__button"
          aria-label="Minimize"
          title="Minimize"
          data-testid="titlebar-minimize"
          onClick={() => shell.minimize().catch(() => undefined)}
        >
          <Minus size={14} />
        </button>
        <button
          type="button"
          class="titlebar__button"
          aria-label="Maximize"
          title="Maximize"
          data-testid="titlebar-maximize"
          onClick={() => shell.toggleMaximize().catch(() => undefined)}
        >
          <Square size={12} />
        </button>
        <button
          type="button"
          class="titlebar__button titlebar__button--close"
          aria-label="Close"
          title="Close"
          data-testid="titlebar-close"
          onClick={() => shell.close().catch(() => undefined)}
        >
          <X size={14} />
        </button>
      </div>
    </header>
  );
}
