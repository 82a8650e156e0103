import type { DictEntry } from '../../../core/types';

/** A new rule: the core fills in the empty id and time stamp. */
export function emptyEntryForm(): DictEntry {
  return { id: '', spoken: '', replacement: '', caseSensitive: false, enabled: true, updatedAt: '' };
}

export const BOTH_FIELDS_REQUIRED = 'Both fields are required.';

/**
 * The text to show when the form cannot be added, else null. Blank means empty
 * after trimming; the fields themselves are sent as typed.
 */
export function formProblem(form: Pick<DictEntry, 'spoken' | 'replacement'>): string | null {
  return form.spoken.trim() === '' || form.replacement.trim() === '' ? BOTH_FIELDS_REQUIRED : null;
}
