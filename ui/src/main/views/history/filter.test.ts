import { describe, expect, it } from 'vitest';
import type { HistoryEntry } from '../../../core/types';
import { filterEntries } from './filter';

const entry = (id: string, text: string): HistoryEntry => ({
  id,
  text,
  engine: 'local',
  model: null,
  language: null,
  durationMs: 1000,
  wordCount: 1,
  createdAt: '2025-03-14T12:00:00+00:00',
  injected: false,
});

const ENTRIES = [
  entry('a', 'Ship the Release notes'),
  entry('b', 'first line\nsecond line mentions Kubernetes'),
  entry('c', ''),
  entry('d', 'ÄRGER mit Umlauten'),
];

describe('history search', () => {
  it.each([
    ['empty search keeps every entry, in order', '', ['a', 'b', 'c', 'd']],
    ['letter case is ignored both ways', 'release NOTES', ['a']],
    ['text beyond the first line matches', 'kubernetes', ['b']],
    ['a line break in the search matches across lines', 'line\nsecond', ['b']],
    ['non-ASCII letters ignore case too', 'ärger', ['d']],
    ['a space is a real search', ' ', ['a', 'b', 'd']],
    ['nothing matches', 'zebra', []],
  ])('%s', (_name, search, ids) => {
    expect(filterEntries(ENTRIES, search).map((shown) => shown.id)).toEqual(ids);
  });
});
