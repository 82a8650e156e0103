// Posts bridge messages as the page would and collects the shell's answers for
// the given ids, leaving every other answer to the page's own bridge.
const { messages, ids, waitMs } = JSON.parse(input);
const bridge = window.__murmurlyBridge;
const answers = [];
const pageResolve = bridge.resolve;
bridge.resolve = function (id, ok, value) {
  if (ids.includes(id)) {
    answers.push({ id, ok, value });
    return;
  }
  return pageResolve.apply(this, arguments);
};
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
try {
  for (const message of messages) window.webkit.messageHandlers.murmurly.postMessage(message);
  const deadline = Date.now() + waitMs;
  while (answers.length < ids.length && Date.now() < deadline) await pause(20);
  // A second answer to the same call would arrive right after the first.
  await pause(150);
} finally {
  bridge.resolve = pageResolve;
}
return JSON.stringify(answers);
