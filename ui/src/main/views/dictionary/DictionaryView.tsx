import { Plus, Trash2 } from 'lucide-preact';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import * as commands from '../../../core/commands';
import type { DictEntry } from '../../../core/types';
import { ViewFrame } from '../../components/ViewFrame';
import { useAppStore } from '../../useAppState';
import { useForceRender } from '../../useForceRender';
import { useLoadGuard } from '../../useLoadGuard';
import { useReportError } from '../../useReportError';
import { emptyEntryForm, formProblem } from './form';

interface RowProps {
  entry: DictEntry;
  onToggle(entry: DictEntry): void;
  onDelete(entry: DictEntry): void;
}

function EntryRow({ entry, onToggle, onDelete }: RowProps) {
  return (
    <li class="dict-row reveal-row" data-testid={`dict-entry-${entry.id}`} data-id={entry.id}>
      <span class="dict-row__spoken" id={`dict-spoken-${entry.id}`} title={entry.spoken} data-testid="dict-entry-spoken">
        "{entry.spoken}"
      </span>
      <span class="dict-row__replacement" title={entry.replacement} data-testid="dict-entry-replacement">
        → {entry.replacement}
      </span>
      <label class="dict-row__enabled">
        <input
          type="checkbox"
          class="checkbox"
          aria-describedby={`dict-spoken-${entry.id}`}
          data-testid={`dict-enabled-${entry.id}`}
          checked={entry.enabled}
          onChange={() => onToggle(entry)}
        />
        enabled
      </label>
      <button
        type="button"
        class="icon-button icon-button--danger row-actions"
        title="Delete"
        aria-label={`Delete "${entry.spoken}"`}
        data-testid={`dict-delete-${entry.id}`}
        onClick={() => onDelete(entry)}
      >
        <Trash2 size={13} />
      </button>
    </li>
  );
}

export function DictionaryView() {
  const store = useAppStore();
  const reportError = useReportError();
  const forceRender = useForceRender();
  const begin = useLoadGuard();
  const [entries, setEntries] = useState<DictEntry[]>([]);
  const [form, setForm] = useState<DictEntry>(emptyEntryForm);
  const adding = useRef(false);

  const load = useCallback(() => {
    const current = begin();
    return commands.listEntries().then(
      (list) => {
        if (current()) setEntries(list);
      },
      (failure: unknown) => {
        if (current()) reportError(failure);
      },
    );
  }, [begin, reportError]);

  useEffect(() => {
    load();
  }, [load]);

  const add = () => {
    const problem = formProblem(form);
    if (problem !== null) {
      store.showToast('error', problem);
      return;
    }
    // A second click while the first add is on its way would store the rule twice.
    if (adding.current) return;
    adding.current = true;
    commands
      .upsertEntry(form)
      .then(() => {
        setForm(emptyEntryForm());
        return load();
      }, reportError)
      .finally(() => {
        adding.current = false;
      });
  };

  // Toggling and deleting fail silently; the row then shows the stored value again.
  const toggle = (entry: DictEntry) => {
    commands
      .upsertEntry({ ...entry, enabled: !entry.enabled })
      .then(load, () => undefined)
      .finally(forceRender);
  };
  const remove = (entry: DictEntry) => {
    commands.deleteEntry(entry.id).then(load, () => undefined);
  };

  const edit = (changes: Partial<DictEntry>) => setForm((current) => ({ ...current, ...changes }));

  return (
    <ViewFrame
      title="Dictionary"
      subtitle="Teach Murmurly your jargon. When you say the phrase on the left, it's swapped for the text on the right before being typed."
      width="wide"
      spacing="tight"
      testId="view-dictionary"
    >
      <div class="card card--padded dict-form">
        <div class="dict-form__grid">
          <div class="field field--tight">
            <label class="field-label" for="dict-spoken">
              When I say
            </label>
            <input
              id="dict-spoken"
              type="text"
              class="input"
              placeholder="use effect"
              autocomplete="off"
              spellcheck={false}
              data-testid="dict-spoken"
              value={form.spoken}
              onInput={(event) => edit({ spoken: event.currentTarget.value })}
            />
          </div>
          <div class="field field--tight">
            <label class="field-label" for="dict-replacement">
              Replace with
            </label>
            <input
              id="dict-replacement"
              type="text"
              class="input"
              placeholder="useEffect"
              autocomplete="off"
              spellcheck={false}
              data-testid="dict-replacement"
              value={form.replacement}
              onInput={(event) => edit({ replacement: event.currentTarget.value })}
            />
          </div>
          <button type="button" class="btn btn--primary" data-testid="dict-add" onClick={add}>
            <Plus size={14} /> Add
          </button>
        </div>
        <label class="dict-form__case">
          <input
            type="checkbox"
            class="checkbox"
            data-testid="dict-case-sensitive"
            checked={form.caseSensitive}
            onChange={(event) => edit({ caseSensitive: event.currentTarget.checked })}
          />
          Case-sensitive match
        </label>
      </div>
      {entries.length === 0 ? (
        <div class="card">
          <p class="empty-line" data-testid="dict-empty">
            No dictionary entries yet. Add one above.
          </p>
        </div>
      ) : (
        <ul class="card divided plain-list" data-testid="dict-list">
          {entries.map((entry) => (
            <EntryRow key={entry.id} entry={entry} onToggle={toggle} onDelete={remove} />
          ))}
        </ul>
      )}
    </ViewFrame>
  );
}
