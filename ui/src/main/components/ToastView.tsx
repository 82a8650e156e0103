import { Check, Info, TriangleAlert, X } from 'lucide-preact';
import type { ToastTone } from '../store';
import { useAppState, useAppStore } from '../useAppState';

const ICONS: Record<ToastTone, typeof Check> = {
  ok: Check,
  error: TriangleAlert,
  info: Info,
};

export function ToastView() {
  const store = useAppStore();
  const toast = useAppState((state) => state.toast);
  if (!toast) return null;
  const Icon = ICONS[toast.tone];
  return (
    // Keyed by the record so a replacing toast enters afresh.
    <div
      key={toast.id}
      class={`toast toast--${toast.tone}`}
      role={toast.tone === 'error' ? 'alert' : 'status'}
      data-testid="toast"
      data-tone={toast.tone}
    >
      <Icon class="toast__icon" size={15} />
      <span class="toast__message" data-testid="toast-message">
        {toast.message}
      </span>
      <button
        type="button"
        class="toast__dismiss"
        aria-label="Dismiss"
        data-testid="toast-dismiss"
        onClick={store.dismissToast}
      >
        <X size={13} />
      </button>
    </div>
  );
}
