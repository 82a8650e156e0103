import { describe, expect, it, vi } from 'vitest';
import type { DownloadEvent, ModelInfo } from '../../../core/types';
import { cancelLabel, importModelFile, modelRowState, type ImportSteps } from './downloads';

const model = (installed: boolean): ModelInfo => ({
  name: 'ggml-base.en',
  label: 'Base — English',
  sizeMb: 142,
  language: 'en',
  url: 'https://models.example.test/ggml-base.en.bin',
  installed,
  sha256: null,
});

const event = (patch: Partial<DownloadEvent>): DownloadEvent => ({
  name: 'ggml-base.en',
  bytes: 0,
  total: 0,
  done: false,
  error: null,
  ...patch,
});

describe('model row state', () => {
  it.each<[string, boolean, DownloadEvent | undefined, ReturnType<typeof modelRowState>]>([
    ['no event: download offered', false, undefined, { kind: 'available' }],
    ['progress: downloading with its share', false, event({ bytes: 25, total: 200 }), { kind: 'downloading', percent: 12.5 }],
    ['no announced length: 0 %', false, event({ bytes: 5000, total: 0 }), { kind: 'downloading', percent: 0 }],
    ['complete: no longer downloading', false, event({ bytes: 200, total: 200, done: true }), { kind: 'available' }],
    ['cancelled: download offered again', false, event({ bytes: 20, total: 200, error: 'cancelled' }), { kind: 'available' }],
    ['installed: no progress whatever arrives', true, event({ bytes: 25, total: 200 }), { kind: 'installed' }],
    ['installed without events', true, undefined, { kind: 'installed' }],
  ])('%s', (_name, installed, lastEvent, expected) => {
    expect(modelRowState(model(installed), lastEvent)).toEqual(expected);
  });

  it.each([
    [0, '0% — Cancel'],
    [12.5, '13% — Cancel'],
    [99.4, '99% — Cancel'],
    [100, '100% — Cancel'],
  ])('cancel button at %f %% reads %s', (percent, label) => {
    expect(cancelLabel(percent)).toBe(label);
  });
});

describe('import file', () => {
  const steps = (chosen: string | null, imported: Promise<null> = Promise.resolve(null)) => {
    const calls: ImportSteps = {
      chooseFile: vi.fn(async () => chosen),
      importModel: vi.fn(() => imported),
    };
    return calls;
  };

  it('asks for a file titled after the model, then imports the chosen path', async () => {
    const calls = steps('/home/ada/Downloads/ggml-base.en.bin');
    await expect(importModelFile(model(false), calls)).resolves.toBe(true);
    expect(calls.chooseFile).toHaveBeenCalledWith('Import Base — English');
    expect(calls.importModel).toHaveBeenCalledWith('ggml-base.en', '/home/ada/Downloads/ggml-base.en.bin');
  });

  it('does nothing when the chooser is dismissed', async () => {
    const calls = steps(null);
    await expect(importModelFile(model(false), calls)).resolves.toBe(false);
    expect(calls.importModel).not.toHaveBeenCalled();
  });

  it("passes the core's refusal on unchanged", async () => {
    const refusal = 'cannot import /tmp/x.bin: the file does not match its published checksum';
    const calls = steps('/tmp/x.bin', Promise.reject(refusal));
    await expect(importModelFile(model(false), calls)).rejects.toBe(refusal);
  });
});
