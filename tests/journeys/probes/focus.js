// Puts the keyboard focus into the field with data-testid `testId` and selects
// what it holds, so that typing replaces it; empty `testId` moves the focus
// out of every field. Reports whether the window itself has the focus, as
// typed keys only reach a focused document.
const { testId } = JSON.parse(input);
if (!testId) {
  document.activeElement?.blur();
  return JSON.stringify({ focused: true, documentHasFocus: document.hasFocus() });
}
const element = document.querySelector(`[data-testid="${CSS.escape(testId)}"]`);
if (!element) return JSON.stringify({ focused: false, documentHasFocus: document.hasFocus() });
element.focus();
if (typeof element.select === 'function') element.select();
return JSON.stringify({ focused: document.activeElement === element, documentHasFocus: document.hasFocus() });
