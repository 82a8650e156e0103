// Records that cross the command boundary, as the core writes them (camelCase
// keys, absent optional values as null).

export interface Settings {
  engine: string;
  localModel: string;
  cloudLanguage: string;
  hotkeyMode: string;
  hotkeyBinding: string;
  inputDevice: string | null;
  autoInject: boolean;
  playSounds: boolean;
  launchAtLogin: boolean;
  overlayPosition: string;
  /** Absent in records from cores that predate it; absent means off. */
  fastShortDictations?: boolean;
  /** "auto", "type" or "paste"; absent means "auto". */
  insertMethod?: string;
  /** "ctrl-v" or "ctrl-shift-v"; absent means "ctrl-v". */
  pasteShortcut?: string;
  /** The words recognised so far shown in the overlay; absent means on. */
  showLiveText?: boolean;
}

export interface HistoryEntry {
  id: string;
  text: string;
  engine: string;
  model: string | null;
  language: string | null;
  durationMs: number;
  wordCount: number;
  createdAt: string;
  injected: boolean;
  /** The file a transcription came from; null (or absent, from older cores) for a dictation. */
  sourceFile?: string | null;
}

export interface DailyCount {
  day: string;
  count: number;
  words: number;
}

export interface StatsSummary {
  totalTranscriptions: number;
  totalWords: number;
  totalSpeakingSeconds: number;
  wordsPerMinute: number;
  lastSevenDays: DailyCount[];
  lastTranscribedAt: string | null;
}

export interface DictEntry {
  id: string;
  spoken: string;
  replacement: string;
  caseSensitive: boolean;
  enabled: boolean;
  updatedAt: string;
}

export interface ModelInfo {
  name: string;
  label: string;
  sizeMb: number;
  language: string;
  url: string;
  installed: boolean;
  sha256: string | null;
}

export interface DownloadEvent {
  name: string;
  bytes: number;
  total: number;
  done: boolean;
  error: string | null;
}

export interface AuthStatus {
  configured: boolean;
  verified: boolean;
  email: string | null;
}

export interface InputDevice {
  name: string;
  isDefault: boolean;
  channels: number;
  sampleRate: number;
}

export type CaptureState = 'recording' | 'transcribing' | 'complete' | 'error' | 'cancelled';

export interface CaptureEvent {
  // Kept open to text: a newer core may report states this page does not know.
  state: CaptureState | (string & {});
  text: string | null;
  error: string | null;
}

export interface OverlayState {
  state: string;
}

export type HotkeyMode = 'ptt' | 'toggle';

export interface HotkeyEvent {
  kind: 'pressed' | 'released' | 'toggled' | (string & {});
  mode: HotkeyMode | (string & {});
}

export interface Binding {
  mode: string;
  binding: string;
}

/** Whether the chosen global shortcut works; all empty until the core has tried it. */
export interface ShortcutStatus {
  binding: string | null;
  mode: string | null;
  active: boolean;
  /** Why it is not active. */
  error: string | null;
  /** The desktop's own words for the keys, where the desktop binds them itself. */
  trigger?: string | null;
  /** False where the desktop gives applications no global shortcut at all. */
  available?: boolean;
}

/**
 * A keyboard shortcut of the desktop's own that runs `murmurly-ctl toggle`, for
 * desktops that give applications no global shortcut (GNOME before 48).
 */
export interface DesktopShortcutStatus {
  /** The desktop Murmurly can add the shortcut to ("GNOME"); null where it can add none. */
  desktop: string | null;
  added: boolean;
  /** While added: its keys, as the desktop's settings may have changed them. */
  keys: string | null;
  /** While added: the command line it runs. */
  command: string | null;
}

/** How text is typed into other applications; the core chooses once per session. */
export interface TypingStatus {
  /** "virtual-keyboard", "remote-desktop-portal" or "xtest"; null where nothing can type. */
  backend: string | null;
  /** The desktop refused to let Murmurly type; it asks again only when told to. */
  refused: boolean;
  /** Why typing does not work, or works in some windows only. */
  error: string | null;
  /** How the last dictation went in ("type" or "paste"); before any, how the next plain text will. */
  insert: 'type' | 'paste';
  /** Whether the clipboard was put back after the last paste; null when nothing was pasted. */
  clipboardRestored: boolean | null;
}

export type DictationState = 'idle' | 'recording' | 'transcribing' | 'error' | (string & {});

export interface DictationStateEvent {
  state: DictationState;
}

/** The text recognised so far in the running dictation; empty when one starts, ends, fails or is cancelled. */
export interface LiveTextEvent {
  text: string;
}

export type FileTranscriptionState = 'transcribing' | 'complete' | 'error' | 'cancelled';

/** A file being transcribed in the application, one at a time. */
export interface FileTranscriptionEvent {
  path: string;
  state: FileTranscriptionState | (string & {});
  /** 0 to 1 while transcribing; null when the file gives no length. */
  progress: number | null;
  error: string | null;
  /** The history row of a finished transcription. */
  entryId: string | null;
}

/** Event names and their payloads, so `listen` hands each handler its own record. */
export interface CoreEvents {
  capture: CaptureEvent;
  'overlay-state': OverlayState;
  hotkey: HotkeyEvent;
  'model-download': DownloadEvent;
  'shortcut-status': ShortcutStatus;
  'desktop-shortcut': DesktopShortcutStatus;
  'dictation-state': DictationStateEvent;
  'typing-status': TypingStatus;
  'database-notice': DatabaseNotice;
  'live-text': LiveTextEvent;
  'file-transcription': FileTranscriptionEvent;
}

/** A damaged database that start-up moved aside and replaced with a new one. */
export interface DatabaseNotice {
  /** Where the damaged file was kept, never deleted. */
  keptFile: string;
  /** What the user is told, in the core's words. */
  message: string;
}
