import { Mic, Zap } from 'lucide-preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import * as commands from '../../../core/commands';
import type { HistoryEntry, StatsSummary } from '../../../core/types';
import { capitalize, formatCount, formatWordsPerMinute, relativeTime } from '../../../lib/format';
import { DatabaseNotice } from '../../components/DatabaseNotice';
import { Kbd } from '../../components/Kbd';
import { ShortcutNotice } from '../../components/ShortcutNotice';
import { noGlobalShortcuts, shortcutRefused } from '../../keyBindings';
import { useDesktopShortcut } from '../../useDesktopShortcut';
import { ViewFrame } from '../../components/ViewFrame';
import { useAppState, useAppStore } from '../../useAppState';
import { useLoadGuard } from '../../useLoadGuard';
import { useReportError } from '../../useReportError';
import { WeekChart } from './WeekChart';

const RECENT_COUNT = 5;

function Stat({ caption, value, testId }: { caption: string; value: string; testId: string }) {
  return (
    <div class="card card--padded stat">
      <div class="caption">{caption}</div>
      <div class="stat__value" data-testid={testId}>
        {value}
      </div>
    </div>
  );
}

function QuickCapture() {
  const settings = useAppState((state) => state.settings);
  const recording = useAppState((state) => state.capture === 'recording');
  const reportError = useReportError();
  const [busy, setBusy] = useState(false);
  const listening = busy || recording;

  const tryNow = () => {
    setBusy(true);
    // The text arrives through the "capture" event, whose state change reloads the view.
    commands
      .transcribeNow()
      .catch(reportError)
      .finally(() => setBusy(false));
  };

  const engine = settings?.engine ?? '';
  return (
    <div class="card quick-capture">
      <div class="quick-capture__row">
        <div>
          <div class="quick-capture__title">Quick capture</div>
          <div class="quick-capture__text">Five seconds, current engine ({engine}). Goes to the active window.</div>
        </div>
        <button
          type="button"
          class="btn btn--primary"
          data-testid="dashboard-try-now"
          disabled={listening}
          onClick={tryNow}
        >
          <Mic size={14} />
          {listening ? 'Listening…' : 'Try now'}
        </button>
      </div>
      <div class="quick-capture__engine" data-testid="dashboard-engine-line">
        <Zap size={13} />
        {engine === 'local' ? `Local engine • ${settings?.localModel ?? ''}` : 'Cloud engine • whisper-large-v3'}
      </div>
    </div>
  );
}

function RecentRow({ entry, now }: { entry: HistoryEntry; now: number }) {
  return (
    <li class="recent__row" data-testid="recent-entry" data-id={entry.id}>
      <div
        class={`recent__text${entry.text === '' ? ' recent__text--empty' : ''}`}
        data-testid="recent-entry-text"
        title={entry.text || undefined}
      >
        {entry.text === '' ? 'empty' : entry.text}
      </div>
      <div class="meta" data-testid="recent-entry-meta">
        <span>{relativeTime(entry.createdAt, now)}</span>
        <span aria-hidden="true">•</span>
        <span>{entry.wordCount} words</span>
        <span aria-hidden="true">•</span>
        <span>{capitalize(entry.engine)}</span>
      </div>
    </li>
  );
}

export function DashboardView() {
  const store = useAppStore();
  const hotkey = useAppState((state) => state.settings?.hotkeyBinding ?? '');
  const mode = useAppState((state) => state.settings?.hotkeyMode ?? 'ptt');
  const shortcut = useAppState((state) => state.shortcut);
  const [desktopShortcut] = useDesktopShortcut();
  // Where the desktop gives no global shortcut, its own shortcut added by Murmurly dictates.
  const desktopKeys = shortcutRefused(shortcut) && desktopShortcut?.added ? desktopShortcut.keys : null;
  const capture = useAppState((state) => state.capture);
  const reportError = useReportError();
  const begin = useLoadGuard();
  const [summary, setSummary] = useState<StatsSummary | null>(null);
  const [recent, setRecent] = useState<HistoryEntry[]>([]);

  const load = useCallback(async () => {
    const current = begin();
    try {
      const stats = await commands.summary();
      if (!current()) return;
      setSummary(stats);
      const entries = await commands.listHistory(RECENT_COUNT);
      if (!current()) return;
      setRecent(entries);
    } catch (failure) {
      if (current()) reportError(failure);
    }
  }, [begin, reportError]);

  // On showing the view and on every change of the dictation state.
  useEffect(() => {
    load();
  }, [capture, load]);

  const now = Date.now();
  return (
    <ViewFrame
      title="Dashboard"
      width="wide"
      testId="view-dashboard"
      subtitle={
        desktopKeys ? (
          <>
            Press <Kbd testId="dashboard-hotkey">{desktopKeys}</Kbd> anywhere on your desktop to start dictating, and
            again to stop ({desktopShortcut?.desktop} runs Murmurly on these keys). Murmurly will type the result
            wherever your cursor is.
          </>
        ) : shortcutRefused(shortcut) ? (
          <>Murmurly types what you dictate wherever your cursor is, once a shortcut works on this desktop.</>
        ) : (
          <>
            {mode === 'toggle' ? 'Press' : 'Hold'} <Kbd testId="dashboard-hotkey">{hotkey}</Kbd> anywhere on your
            desktop to dictate. Murmurly will type the result wherever your cursor is.
          </>
        )
      }
    >
      <DatabaseNotice />
      {shortcut && shortcutRefused(shortcut) && !desktopKeys && (
        <div class="card card--padded dashboard-shortcut">
          <ShortcutNotice status={shortcut} testId="dashboard-shortcut-notice" />
          <button
            type="button"
            class="btn btn--secondary"
            data-testid="dashboard-choose-shortcut"
            onClick={() => store.setPage('settings')}
          >
            {noGlobalShortcuts(shortcut) ? 'Bind a key of your desktop' : 'Choose another shortcut'}
          </button>
        </div>
      )}
      <div class="stats">
        <Stat caption="Transcriptions" value={formatCount(summary?.totalTranscriptions)} testId="stat-transcriptions" />
        <Stat caption="Words" value={formatCount(summary?.totalWords)} testId="stat-words" />
        <Stat caption="WPM" value={formatWordsPerMinute(summary?.wordsPerMinute)} testId="stat-wpm" />
      </div>
      <WeekChart days={summary?.lastSevenDays} now={now} />
      <QuickCapture />
      <section class="recent" aria-labelledby="recent-heading">
        <div class="recent__header">
          <h2 class="recent__heading" id="recent-heading">
            Recent
          </h2>
          <button
            type="button"
            class="text-button text-button--mid"
            data-testid="dashboard-view-all"
            onClick={() => store.setPage('history')}
          >
            View all →
          </button>
        </div>
        {recent.length === 0 ? (
          <div class="card">
            <p class="empty-line empty-line--recent" data-testid="recent-empty">
              No transcriptions yet. Try the hotkey or "Try now" above.
            </p>
          </div>
        ) : (
          <ul class="card divided plain-list" data-testid="recent-list">
            {recent.map((entry) => (
              <RecentRow key={entry.id} entry={entry} now={now} />
            ))}
          </ul>
        )}
      </section>
    </ViewFrame>
  );
}
