import { FileAudio } from 'lucide-preact';
import * as commands from '../../core/commands';
import { fileName } from '../../lib/format';
import { useAppState } from '../useAppState';

/** "42%"; nothing while the file gives no length. */
export function fileProgressLabel(progress: number | null): string {
  return progress === null ? '' : `${Math.floor(progress * 100)}%`;
}

/**
 * The file being transcribed (dropped on the window or chosen in History),
 * above every view: its name, how far it has gone, and Cancel.
 */
export function FileTranscriptionBar() {
  const job = useAppState((state) => state.fileJob);
  if (!job) return null;
  const percent = job.progress === null ? 0 : Math.floor(job.progress * 100);
  return (
    <div class="file-bar" data-testid="file-transcription" title={job.path}>
      <FileAudio size={14} />
      <span class="file-bar__name">Transcribing {fileName(job.path)}</span>
      <div
        class="progress file-bar__progress"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
        data-testid="file-transcription-progress"
      >
        <div class="progress__fill" style={{ width: `${percent}%` }} />
      </div>
      <span class="file-bar__percent">{fileProgressLabel(job.progress)}</span>
      <button
        type="button"
        class="btn btn--secondary btn--small"
        data-testid="file-transcription-cancel"
        onClick={() => {
          commands.cancelFileTranscription().catch(() => undefined);
        }}
      >
        Cancel
      </button>
    </div>
  );
}
