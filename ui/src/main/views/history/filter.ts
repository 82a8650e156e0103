import type { HistoryEntry } from '../../../core/types';

/**
 * The entries whose text contains the search, ignoring letter case, anywhere
 * in the text (later lines included). An empty search keeps every entry.
 */
export function filterEntries(entries: readonly HistoryEntry[], search: string): readonly HistoryEntry[] {
  if (search === '') return entries;
  const needle = search.toLowerCase();
  return entries.filter((entry) => entry.text.toLowerCase().includes(needle));
}
