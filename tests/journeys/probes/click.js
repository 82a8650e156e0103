// Clicks the element with data-testid `testId` once it is there and enabled.
// With `laterMs` the click runs that long after this call has answered: for
// a click that opens the confirmation dialog (which blocks the page until it
// is answered), reloads the page or closes the window.
const { testId, waitMs = 10000, laterMs = 0 } = JSON.parse(input);
const find = () => document.querySelector(`[data-testid="${CSS.escape(testId)}"]`);
const deadline = Date.now() + waitMs;
let element = find();
while ((!element || element.disabled) && Date.now() < deadline) {
  await new Promise((done) => setTimeout(done, 50));
  element = find();
}
if (!element) return JSON.stringify({ clicked: false, reason: 'not found' });
if (element.disabled) return JSON.stringify({ clicked: false, reason: 'disabled' });
element.scrollIntoView({ block: 'nearest' });
if (laterMs > 0) {
  // click() returns once a dialog it opened has been answered.
  window.__journeyClickDone = null;
  setTimeout(() => {
    element.click();
    window.__journeyClickDone = Date.now();
  }, laterMs);
} else {
  element.click();
}
return JSON.stringify({ clicked: true });
