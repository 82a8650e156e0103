import { useLayoutEffect, useState } from 'preact/hooks';
import { shortcutFromKeyDown } from './keyCapture';

interface Props {
  binding: string;
  labelledBy: string;
  onShortcut(shortcut: string): void;
}

function platformString(): string {
  return typeof navigator === 'undefined' ? '' : navigator.platform ?? '';
}

/**
 * A key chip that takes the next shortcut pressed. While it listens, every
 * key-down in the window is its own (Tab and Escape included, so that they
 * can be bound); moving the focus away is how listening ends without a key.
 */
export function HotkeyControl({ binding, labelledBy, onShortcut }: Props) {
  const [listening, setListening] = useState(false);

  // Attached in the same frame that shows "Press a key…", so no key pressed
  // after the label changed can slip past the control.
  useLayoutEffect(() => {
    if (!listening) return;
    const onKeyDown = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const shortcut = shortcutFromKeyDown(event, platformString());
      if (shortcut === null) return;
      setListening(false);
      onShortcut(shortcut);
    };
    // Capturing on the window sees the key before any element does.
    window.addEventListener('keydown', onKeyDown, true);
    return () => window.removeEventListener('keydown', onKeyDown, true);
  }, [listening, onShortcut]);

  const label = listening ? 'Press a key…' : binding || 'Set hotkey';
  return (
    <button
      type="button"
      id="settings-hotkey-control"
      class={`kbd hotkey-control${listening ? ' hotkey-control--listening' : ''}`}
      aria-labelledby={`${labelledBy} settings-hotkey-control`}
      aria-pressed={listening}
      data-testid="settings-hotkey"
      data-listening={listening ? 'true' : 'false'}
      onClick={(event) => {
        // Some engines leave a clicked button unfocused; listening ends on blur, so it must hold the focus.
        event.currentTarget.focus();
        setListening(true);
      }}
      onBlur={() => setListening(false)}
    >
      {label}
    </button>
  );
}
