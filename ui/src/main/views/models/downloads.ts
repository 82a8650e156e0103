import type { DownloadEvent, ModelInfo } from '../../../core/types';

/** What a model row offers on its right-hand side. */
export type ModelRowState =
  | { kind: 'installed' }
  | { kind: 'downloading'; percent: number }
  | { kind: 'available' };

/** A download runs while its last event is neither the completion nor a cancellation. */
export function isDownloading(event: DownloadEvent | undefined): event is DownloadEvent {
  return event !== undefined && !event.done && event.error === null;
}

/** 0 to 100; 0 while the server has announced no length. */
export function downloadPercent(event: DownloadEvent): number {
  return event.total > 0 ? (event.bytes / event.total) * 100 : 0;
}

/** An installed model shows as installed whatever events arrive for it. */
export function modelRowState(model: ModelInfo, lastEvent: DownloadEvent | undefined): ModelRowState {
  if (model.installed) return { kind: 'installed' };
  if (isDownloading(lastEvent)) return { kind: 'downloading', percent: downloadPercent(lastEvent) };
  return { kind: 'available' };
}

/** "37% — Cancel": the percentage rounded to a whole number. */
export function cancelLabel(percent: number): string {
  return `${Math.round(percent)}% — Cancel`;
}

/** The title of the file chooser that imports this model. */
export function importTitle(model: ModelInfo): string {
  return `Import ${model.label}`;
}

/** What "Import file…" needs from the shell and the core. */
export interface ImportSteps {
  chooseFile(title: string): Promise<string | null>;
  importModel(name: string, path: string): Promise<null>;
}

/**
 * "Import file…": the desktop's file chooser, then the core's import of the
 * chosen file. True once the model is installed, false when the chooser was
 * dismissed (nothing is imported); a refusal rejects with the core's text.
 */
export async function importModelFile(model: ModelInfo, steps: ImportSteps): Promise<boolean> {
  const path = await steps.chooseFile(importTitle(model));
  if (path === null) return false;
  await steps.importModel(model.name, path);
  return true;
}
