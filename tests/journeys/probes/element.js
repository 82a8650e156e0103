// What a user would see of the element with data-testid `testId`: its text,
// data attributes and control state. Waits up to `waitMs` until it matches
// `until` (any of: absent, text, textIncludes, value, checked, disabled,
// pressed, current, data: {name: value}); `satisfied` says whether it did.
const { testId, until = {}, waitMs = 0 } = JSON.parse(input);

const describe = (element) =>
  element && {
    text: element.textContent,
    value: 'value' in element ? element.value : null,
    checked: 'checked' in element ? element.checked : null,
    disabled: 'disabled' in element ? element.disabled : null,
    pressed: element.getAttribute('aria-pressed'),
    current: element.getAttribute('aria-current'),
    data: { ...element.dataset },
  };

const holds = (seen) => {
  if (until.absent) return seen === null;
  if (!seen) return false;
  if (until.text !== undefined && seen.text !== until.text) return false;
  if (until.textIncludes !== undefined && !seen.text.includes(until.textIncludes)) return false;
  if (until.value !== undefined && seen.value !== until.value) return false;
  if (until.checked !== undefined && seen.checked !== until.checked) return false;
  if (until.disabled !== undefined && seen.disabled !== until.disabled) return false;
  if (until.pressed !== undefined && seen.pressed !== until.pressed) return false;
  if (until.current !== undefined && seen.current !== until.current) return false;
  for (const [name, value] of Object.entries(until.data ?? {})) {
    if (seen.data[name] !== value) return false;
  }
  return true;
};

const read = () => describe(document.querySelector(`[data-testid="${CSS.escape(testId)}"]`));
const deadline = Date.now() + waitMs;
let seen = read();
while (!holds(seen) && Date.now() < deadline) {
  await new Promise((done) => setTimeout(done, 50));
  seen = read();
}
return JSON.stringify({ satisfied: holds(seen), element: seen });
