// Chooses `value` in the select with data-testid `testId` as a person picking
// from its list does: the value changes, then the change event fires.
const { testId, value } = JSON.parse(input);
const select = document.querySelector(`[data-testid="${CSS.escape(testId)}"]`);
if (!select) return JSON.stringify({ chosen: false, reason: 'not found' });
if (![...select.options].some((option) => option.value === value)) {
  return JSON.stringify({ chosen: false, reason: `no option ${value}` });
}
select.value = value;
select.dispatchEvent(new Event('input', { bubbles: true }));
select.dispatchEvent(new Event('change', { bubbles: true }));
return JSON.stringify({ chosen: true });
