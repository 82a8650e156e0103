// Starts a call through the page's own bridge and reloads before its answer.
const { cmd, args } = JSON.parse(input);
window.__murmurlyBridge.invoke(cmd, args);
setTimeout(() => location.reload(), 0);
return JSON.stringify(true);
