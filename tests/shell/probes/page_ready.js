// Waits until the document has loaded and the page's bridge is installed. The
// web view may report the load finished while module scripts still run, and
// the application's main page fetches its scripts, bridge included, only
// once the document has loaded.
if (document.readyState !== 'complete') {
  await new Promise((done) => window.addEventListener('load', done, { once: true }));
}
const deadline = Date.now() + 10000;
while (typeof window.__murmurlyBridge !== 'object' && Date.now() < deadline) {
  await new Promise((done) => setTimeout(done, 10));
}
return JSON.stringify(typeof window.__murmurlyBridge === 'object' ? 'ready' : 'no bridge');
