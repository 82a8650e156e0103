// Every element with data-testid `testId`, in document order: text and data
// attributes, the way a user reads a list.
const { testId } = JSON.parse(input);
const found = [...document.querySelectorAll(`[data-testid="${CSS.escape(testId)}"]`)];
return JSON.stringify(found.map((element) => ({ text: element.textContent, data: { ...element.dataset } })));
