import { TriangleAlert } from 'lucide-preact';
import type { ShortcutStatus } from '../../core/types';
import { DESKTOP_BINDINGS, noGlobalShortcuts, SINGLE_KEY_ADVICE } from '../keyBindings';
import { Kbd } from './Kbd';

/** Says that the chosen shortcut does not work, and why. */
export function ShortcutNotice({ status, testId }: { status: ShortcutStatus; testId: string }) {
  return (
    <div class="shortcut-notice" role="status" data-testid={testId}>
      <TriangleAlert size={15} class="shortcut-notice__icon" aria-hidden="true" />
      <div class="shortcut-notice__text">
        <span data-testid={`${testId}-title`}>
          {noGlobalShortcuts(status) ? (
            <>This desktop gives applications no global shortcut</>
          ) : (
            <>The shortcut {status.binding ? <Kbd small>{status.binding}</Kbd> : null} is not active</>
          )}
        </span>
        <span class="shortcut-notice__reason" data-testid={`${testId}-reason`}>
          {status.error}
        </span>
      </div>
    </div>
  );
}

/** The keys the desktop itself bound the shortcut to, in its own words. */
export function ShortcutTrigger({ trigger, testId }: { trigger: string; testId: string }) {
  return (
    <p class="settings-hint" data-testid={testId}>
      Your desktop runs this shortcut on: <Kbd small>{trigger}</Kbd>
    </p>
  );
}

/** The lines that bind a key of the desktop to dictation through murmurly-ctl. */
export function DesktopBindingHelp() {
  return (
    <div class="binding-help" data-testid="settings-desktop-bindings">
      <p class="binding-help__lead">Or let your desktop run murmurly-ctl on a key of your choice:</p>
      <dl class="binding-help__list">
        {DESKTOP_BINDINGS.map((entry) => (
          <div key={entry.desktop} class="binding-help__entry">
            <dt>{entry.desktop}</dt>
            <dd>
              {entry.lines.map((line) => (
                <code key={line} class="binding-help__line">
                  {line}
                </code>
              ))}
              {entry.note && <span class="binding-help__note">{entry.note}</span>}
            </dd>
          </div>
        ))}
      </dl>
      <p class="binding-help__note">{SINGLE_KEY_ADVICE}</p>
    </div>
  );
}
