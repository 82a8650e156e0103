import { Check, Download, FolderOpen, Trash2 } from 'lucide-preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { listen, shell } from '../../../bridge';
import * as commands from '../../../core/commands';
import type { DownloadEvent, ModelInfo } from '../../../core/types';
import { formatModelSize } from '../../../lib/format';
import { ViewFrame } from '../../components/ViewFrame';
import { useLoadGuard } from '../../useLoadGuard';
import { useReportError } from '../../useReportError';
import { cancelLabel, importModelFile, modelRowState, type ModelRowState } from './downloads';

interface RowProps {
  model: ModelInfo;
  state: ModelRowState;
  /** An import of this model is on its way in. */
  importing: boolean;
  onDownload(name: string): void;
  onCancel(name: string): void;
  onDelete(name: string): void;
  onImport(model: ModelInfo): void;
}

/** "Import file…": installs a copy the user already has, after the core has checked it. */
function ImportButton({ model, importing, onImport }: RowProps) {
  return (
    <button
      type="button"
      class="btn btn--secondary btn--small"
      disabled={importing}
      aria-label={`Import a file for ${model.label}`}
      data-testid={`model-import-${model.name}`}
      onClick={() => onImport(model)}
    >
      <FolderOpen size={13} /> {importing ? 'Importing…' : 'Import file…'}
    </button>
  );
}

/** Each state has its own keyed element, so a download button never morphs (and transitions) into a cancel button. */
function RowAction(props: RowProps) {
  const { model, state, importing, onDownload, onCancel, onDelete } = props;
  switch (state.kind) {
    case 'installed':
      return (
        <div key="installed" class="model-row__actions">
          <ImportButton {...props} />
          <div class="model-row__installed">
            <span class="model-row__installed-label" data-testid={`model-installed-${model.name}`}>
              <Check size={13} />
              Installed
            </span>
            <button
              type="button"
              class="icon-button icon-button--large icon-button--danger"
              title="Delete"
              aria-label={`Delete ${model.label}`}
              data-testid={`model-delete-${model.name}`}
              onClick={() => onDelete(model.name)}
            >
              <Trash2 size={13} />
            </button>
          </div>
        </div>
      );
    case 'downloading':
      return (
        <button
          key="cancel"
          type="button"
          class="btn btn--secondary btn--small"
          aria-label={`${cancelLabel(state.percent)} download of ${model.label}`}
          data-testid={`model-cancel-${model.name}`}
          onClick={() => onCancel(model.name)}
        >
          {cancelLabel(state.percent)}
        </button>
      );
    default:
      return (
        <div key="available" class="model-row__actions">
          <ImportButton {...props} />
          <button
            type="button"
            class="btn btn--primary btn--small"
            disabled={importing}
            aria-label={`Download ${model.label}`}
            data-testid={`model-download-${model.name}`}
            onClick={() => onDownload(model.name)}
          >
            <Download size={13} /> Download
          </button>
        </div>
      );
  }
}

function ModelRow(props: RowProps) {
  const { model, state } = props;
  return (
    <li class="model-row" data-testid={`model-row-${model.name}`} data-state={state.kind}>
      <div class="model-row__info">
        <div class="model-row__label">{model.label}</div>
        <div class="meta model-row__meta">
          <span data-testid={`model-size-${model.name}`}>{formatModelSize(model.sizeMb)}</span>
          <span aria-hidden="true">•</span>
          <span>{model.language === 'en' ? 'English' : 'Multilingual'}</span>
          <span aria-hidden="true">•</span>
          <span class="mono">{model.name}</span>
        </div>
        {state.kind === 'downloading' && (
          <div
            class="progress"
            role="progressbar"
            aria-label={`Downloading ${model.label}`}
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={Math.round(state.percent)}
            data-testid={`model-progress-${model.name}`}
            data-percent={state.percent.toFixed(1)}
          >
            <div class="progress__fill" style={{ width: `${state.percent.toFixed(1)}%` }} />
          </div>
        )}
      </div>
      <RowAction {...props} />
    </li>
  );
}

export function ModelsView() {
  const reportError = useReportError();
  const begin = useLoadGuard();
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [progress, setProgress] = useState<ReadonlyMap<string, DownloadEvent>>(new Map());
  const [importing, setImporting] = useState<ReadonlySet<string>>(new Set());

  const load = useCallback(() => {
    const current = begin();
    commands.listModels().then(
      (list) => current() && setModels(list),
      (failure: unknown) => current() && reportError(failure),
    );
  }, [begin, reportError]);

  useEffect(() => {
    load();
    return listen('model-download', (event) => {
      if (!event || typeof event.name !== 'string') return;
      setProgress((table) => new Map(table).set(event.name, event));
      if (event.done) load();
    });
  }, [load]);

  // The reply of a download comes only when it has ended; progress arrives as events meanwhile.
  const download = (name: string) => {
    commands.downloadModel(name).catch(reportError);
  };
  const cancel = (name: string) => {
    commands.cancelDownload(name).catch(() => undefined);
  };
  const remove = (name: string) => {
    commands.deleteModel(name).then(load, () => undefined);
  };
  const importFile = (model: ModelInfo) => {
    const mark = (on: boolean) =>
      setImporting((names) => {
        const next = new Set(names);
        if (on) next.add(model.name);
        else next.delete(model.name);
        return next;
      });
    // "Importing…" only once a file is chosen: the copy may take a while.
    const importChosen = (name: string, path: string) => {
      mark(true);
      return commands.importModel(name, path);
    };
    importModelFile(model, { chooseFile: shell.chooseModelFile, importModel: importChosen })
      .then((installed) => installed && load(), reportError)
      .finally(() => mark(false));
  };

  return (
    <ViewFrame
      title="Models"
      subtitle="Whisper models for on-device transcription. Bigger = more accurate, slower, more RAM."
      width="wide"
      spacing="tight"
      testId="view-models"
    >
      <ul class="card divided plain-list" data-testid="model-list">
        {models.map((model) => (
          <ModelRow
            key={model.name}
            model={model}
            state={modelRowState(model, progress.get(model.name))}
            importing={importing.has(model.name)}
            onDownload={download}
            onCancel={cancel}
            onDelete={remove}
            onImport={importFile}
          />
        ))}
      </ul>
    </ViewFrame>
  );
}
