import { describe, expect, it } from 'vitest';
import { BOTH_FIELDS_REQUIRED, formProblem } from './form';

describe('dictionary form', () => {
  it.each([
    ['both filled', 'use effect', 'useEffect', null],
    ['spaces around the text are fine', '  use effect ', ' useEffect  ', null],
    ['spoken empty', '', 'useEffect', BOTH_FIELDS_REQUIRED],
    ['replacement empty', 'use effect', '', BOTH_FIELDS_REQUIRED],
    ['replacement of spaces only', 'use effect', '   ', BOTH_FIELDS_REQUIRED],
    ['spoken of a tab and a line break', '\t\n', 'x', BOTH_FIELDS_REQUIRED],
  ])('%s', (_name, spoken, replacement, problem) => {
    expect(formProblem({ spoken, replacement })).toBe(problem);
  });
});
