// Keeps every event the shell delivers to this page, in order. The first call
// starts listening; every call forgets what was kept before it.
const bridge = window.__murmurlyBridge;
if (!window.__dictationEvents) {
  const pageEmit = bridge.emit;
  bridge.emit = function (name, payload) {
    window.__dictationEvents.push({ name, payload });
    return pageEmit.apply(this, arguments);
  };
}
window.__dictationEvents = [];
return JSON.stringify(true);
