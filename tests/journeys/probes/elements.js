// Every element with data-testid `testId`, in document order: text, data
// attributes and accessible label, the way a user reads a list.
const { testId } = JSON.parse(input);
const found = [...document.querySelectorAll(`[data-testid="${CSS.escape(testId)}"]`)];
const describe = (element) => ({
  text: element.textContent,
  data: { ...element.dataset },
  label: element.getAttribute('aria-label'),
});
return JSON.stringify(found.map(describe));
