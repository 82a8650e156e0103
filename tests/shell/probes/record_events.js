// Starts keeping every event the shell delivers to this page, in order.
const bridge = window.__murmurlyBridge;
window.__recordedEvents = [];
const pageEmit = bridge.emit;
bridge.emit = function (name, payload) {
  window.__recordedEvents.push({ name, payload });
  return pageEmit.apply(this, arguments);
};
return JSON.stringify(true);
