import { Copy, FileAudio, FolderOpen, Trash2 } from 'lucide-preact';
import { useCallback, useEffect, useMemo, useState } from 'preact/hooks';
import { shell } from '../../../bridge';
import * as commands from '../../../core/commands';
import type { HistoryEntry } from '../../../core/types';
import { writeClipboard } from '../../../lib/clipboard';
import { capitalize, fileName, formatDuration, relativeTime } from '../../../lib/format';
import { ViewFrame } from '../../components/ViewFrame';
import { useAppState, useAppStore } from '../../useAppState';
import { useLoadGuard } from '../../useLoadGuard';
import { useReportError } from '../../useReportError';
import { filterEntries } from './filter';

const HISTORY_LIMIT = 500;
const CLEAR_QUESTION = "Clear all history? This can't be undone.";
const CHOOSER_TITLE = 'Transcribe a file';

interface RowProps {
  entry: HistoryEntry;
  now: number;
  onCopy(entry: HistoryEntry): void;
  onDelete(entry: HistoryEntry): void;
}

function HistoryRow({ entry, now, onCopy, onDelete }: RowProps) {
  return (
    <li class="history-entry reveal-row" data-testid="history-entry" data-id={entry.id}>
      <p class="history-entry__text" data-testid="history-entry-text">
        {entry.text}
      </p>
      <div class="history-entry__footer">
        <div class="meta" data-testid="history-entry-meta">
          {entry.sourceFile && (
            <>
              <span class="meta__file" title={entry.sourceFile} data-testid="history-entry-file">
                <FileAudio size={11} aria-label="From a file" />
                {fileName(entry.sourceFile)}
              </span>
              <span aria-hidden="true">•</span>
            </>
          )}
          <span>{relativeTime(entry.createdAt, now)}</span>
          <span aria-hidden="true">•</span>
          <span>{entry.wordCount} words</span>
          <span aria-hidden="true">•</span>
          <span>{formatDuration(entry.durationMs)}</span>
          <span aria-hidden="true">•</span>
          <span>{capitalize(entry.engine)}</span>
          {entry.injected && (
            <>
              <span aria-hidden="true">•</span>
              <span class="meta__ok">injected</span>
            </>
          )}
        </div>
        <div class="row-actions">
          <button
            type="button"
            class="icon-button"
            title="Copy"
            aria-label="Copy"
            data-testid={`history-copy-${entry.id}`}
            onClick={() => onCopy(entry)}
          >
            <Copy size={13} />
          </button>
          <button
            type="button"
            class="icon-button icon-button--danger"
            title="Delete"
            aria-label="Delete"
            data-testid={`history-delete-${entry.id}`}
            onClick={() => onDelete(entry)}
          >
            <Trash2 size={13} />
          </button>
        </div>
      </div>
    </li>
  );
}

export function HistoryView() {
  const store = useAppStore();
  const capture = useAppState((state) => state.capture);
  const filesDone = useAppState((state) => state.filesDone);
  const fileRunning = useAppState((state) => state.fileJob !== null);
  const reportError = useReportError();
  const begin = useLoadGuard();
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [search, setSearch] = useState('');

  const load = useCallback(async () => {
    const current = begin();
    try {
      const loaded = await commands.listHistory(HISTORY_LIMIT);
      if (current()) setEntries(loaded);
    } catch (failure) {
      if (current()) reportError(failure);
    }
  }, [begin, reportError]);

  useEffect(() => {
    load();
  }, [capture, filesDone, load]);

  // Progress, the result and any failure arrive as "file-transcription" events.
  const transcribeFile = () => {
    shell
      .chooseMediaFile(CHOOSER_TITLE)
      .then((path) => (path === null ? null : commands.transcribeFile(path)))
      .catch(() => undefined);
  };

  // Clear, copy and delete fail silently: the list is then simply not reloaded.
  const clearAll = () => {
    if (!window.confirm(CLEAR_QUESTION)) return;
    commands.clearHistory().then(load, () => undefined);
  };
  const copy = (entry: HistoryEntry) => {
    commands
      .copyHistoryEntry(entry.id)
      .then(writeClipboard)
      .then(() => store.showToast('ok', 'Copied to clipboard'))
      .catch(() => undefined);
  };
  const remove = (entry: HistoryEntry) => {
    commands.deleteHistoryEntry(entry.id).then(load, () => undefined);
  };

  const shown = useMemo(() => filterEntries(entries, search), [entries, search]);
  const now = Date.now();

  return (
    <ViewFrame
      title="History"
      subtitle="Everything you've dictated. Stored locally only."
      width="wide"
      spacing="tight"
      testId="view-history"
      headerAction={
        <div class="view__actions">
          <button
            type="button"
            class="btn btn--secondary btn--small"
            data-testid="history-transcribe-file"
            disabled={fileRunning}
            onClick={transcribeFile}
          >
            <FolderOpen size={13} /> Transcribe a file…
          </button>
          <button type="button" class="btn btn--secondary btn--small" data-testid="history-clear-all" onClick={clearAll}>
            Clear all
          </button>
        </div>
      }
    >
      <input
        type="search"
        class="input input--panel"
        placeholder="Search transcripts…"
        aria-label="Search transcripts"
        data-testid="history-search"
        value={search}
        onInput={(event) => setSearch(event.currentTarget.value)}
      />
      {shown.length === 0 ? (
        <div class="card">
          <p class="empty-line" data-testid="history-empty">
            {entries.length === 0 ? 'No history yet.' : 'No matches for that search.'}
          </p>
        </div>
      ) : (
        <ul class="card divided plain-list" data-testid="history-list">
          {shown.map((entry) => (
            <HistoryRow key={entry.id} entry={entry} now={now} onCopy={copy} onDelete={remove} />
          ))}
        </ul>
      )}
    </ViewFrame>
  );
}
