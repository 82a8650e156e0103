// The text (and data-state) of the element with data-testid `testId`, waiting
// up to `waitMs` for it to appear and, when `expected` is given, to read that.
const { testId, waitMs, expected } = JSON.parse(input);
const deadline = Date.now() + (waitMs ?? 5000);
const read = () => {
  const element = document.querySelector(`[data-testid="${testId}"]`);
  return element ? { text: element.textContent, state: element.dataset.state ?? null } : null;
};
let found = read();
while ((!found || (expected !== undefined && found.text !== expected)) && Date.now() < deadline) {
  await new Promise((done) => setTimeout(done, 50));
  found = read();
}
return JSON.stringify(found);
