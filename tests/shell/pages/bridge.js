// The smallest page side of the shell bridge: answers settle pending calls,
// events are kept in order so tests can read them back.
(() => {
  const pending = new Map();
  let nextId = 1;

  const call = (message) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      window.webkit.messageHandlers.murmurly.postMessage(JSON.stringify({ id, ...message }));
    });

  window.__murmurlyBridge = {
    events: [],
    // Answers for ids this page never asked about.
    strayAnswers: [],
    invoke: (cmd, args) => call({ cmd, args: args ?? {} }),
    shell: (op, args) => call({ shell: op, args: args ?? {} }),
    resolve(id, ok, value) {
      const waiting = pending.get(id);
      if (!waiting) {
        this.strayAnswers.push({ id, ok, value });
        return;
      }
      pending.delete(id);
      if (ok) waiting.resolve(value);
      else waiting.reject(new Error(value));
    },
    emit(name, payload) {
      this.events.push({ name, payload });
    },
  };
})();
