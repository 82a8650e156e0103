// Opens a confirmation dialog shortly after this call has returned: the dialog
// blocks the page until it is answered. confirm_answer reads the choice.
const { question } = JSON.parse(input);
window.__confirmAnswer = undefined;
setTimeout(() => {
  window.__confirmAnswer = confirm(question);
}, 300);
return JSON.stringify(true);
