// The command client: one function per core command. Views reach the core only
// through these, so argument keys are spelled in exactly one place. Every
// function rejects with the core's error text unchanged.

import { invoke } from '../bridge';
import type {
  AuthStatus,
  Binding,
  DatabaseNotice,
  DesktopShortcutStatus,
  DictEntry,
  HistoryEntry,
  HotkeyMode,
  InputDevice,
  ModelInfo,
  Settings,
  ShortcutStatus,
  StatsSummary,
  TypingStatus,
} from './types';

// Dictation
export const startCapture = () => invoke<null>('start_capture');
export const stopCapture = () => invoke<string>('stop_capture');
export const cancelCapture = () => invoke<null>('cancel_capture');
export const transcribeNow = () => invoke<string>('transcribe_now');
export const toggleCapture = () => invoke<null>('toggle_capture');

// Overlay
export const setOverlayState = (state: string) => invoke<null>('set_overlay_state', { state });
export const setOverlayVisible = (visible: boolean) =>
  invoke<null>('set_overlay_visible', { visible });

// Audio
export const listInputDevices = () => invoke<InputDevice[]>('list_input_devices');
/** Without a device name the core tests the system default input. */
export const testMicrophone = (device?: string | null) =>
  invoke<number>('test_microphone', device == null ? {} : { device });

// Hotkey
export const getBinding = () => invoke<Binding>('get_binding');
export const setBinding = (binding: string, mode: HotkeyMode | string) =>
  invoke<Binding>('set_binding', { binding, mode });
/** Changes arrive as "shortcut-status" events. */
export const getShortcutStatus = () => invoke<ShortcutStatus>('get_shortcut_status');
/** The desktop's own shortcut running murmurly-ctl; changes arrive as "desktop-shortcut" events. */
export const getDesktopShortcut = () => invoke<DesktopShortcutStatus>('get_desktop_shortcut');
/** Adds it with the keys of `binding`, or gives it those keys; rejects when the desktop uses them. */
export const addDesktopShortcut = (binding: string) =>
  invoke<DesktopShortcutStatus>('add_desktop_shortcut', { binding });
export const removeDesktopShortcut = () => invoke<DesktopShortcutStatus>('remove_desktop_shortcut');

// Typing into other applications
/** Changes arrive as "typing-status" events. */
export const getTypingStatus = () => invoke<TypingStatus>('get_typing_status');
/** Where the desktop asks before Murmurly may type: asks it again now; rejects when refused again. */
export const askTypingPermission = () => invoke<TypingStatus>('ask_typing_permission');

// Settings: the core stores the record it is given as a whole, with no merging.
export const getSettings = () => invoke<Settings>('get_settings');
export const updateSettings = (settings: Settings) =>
  invoke<Settings>('update_settings', { settings });

// History and statistics
export const listHistory = (limit?: number) =>
  invoke<HistoryEntry[]>('list_history', limit === undefined ? {} : { limit });
export const copyHistoryEntry = (id: string) => invoke<string>('copy_history_entry', { id });
export const deleteHistoryEntry = (id: string) => invoke<null>('delete_history_entry', { id });
export const clearHistory = () => invoke<null>('clear_history');
export const summary = () => invoke<StatsSummary>('summary');

/**
 * The damaged database start-up set aside, the first time it is asked for
 * (null after that, and when there was none). "database-notice" events say
 * that there is one to take.
 */
export const takeDatabaseNotice = () => invoke<DatabaseNotice | null>('take_database_notice');

// Files
/** Settles once the file is done; progress arrives as "file-transcription" events. */
export const transcribeFile = (path: string) => invoke<HistoryEntry>('transcribe_file', { path });
export const cancelFileTranscription = () => invoke<null>('cancel_file_transcription');

// Dictionary
export const listEntries = () => invoke<DictEntry[]>('list_entries');
/** An entry with an empty id is created; the core fills in id and updatedAt. */
export const upsertEntry = (entry: DictEntry) => invoke<DictEntry>('upsert_entry', { entry });
export const deleteEntry = (id: string) => invoke<null>('delete_entry', { id });

// Models
export const listModels = () => invoke<ModelInfo[]>('list_models');
export const deleteModel = (name: string) => invoke<null>('delete_model', { name });
/** Settles only when the download has ended; progress arrives as "model-download" events. */
export const downloadModel = (name: string) => invoke<null>('download_model', { name });
export const cancelDownload = (name: string) => invoke<null>('cancel_download', { name });
/** Installs a copy of the model from a file the user has; settles once it is in place or refused. */
export const importModel = (name: string, path: string) => invoke<null>('import_model', { name, path });

// Account
export const authStatus = () => invoke<AuthStatus>('auth_status');
export const setApiKey = (apiKey: string) => invoke<AuthStatus>('set_api_key', { apiKey });
export const clearApiKey = () => invoke<AuthStatus>('clear_api_key');
/** Without a key the core verifies the one it has stored. */
export const verifyApiKey = (apiKey?: string) =>
  invoke<AuthStatus>('verify_api_key', apiKey === undefined ? {} : { apiKey });
export const openLogin = () => invoke<string>('open_login');
