// Waits until the document and its scripts (modules included) have loaded:
// the web view may report the load finished while module scripts still run.
if (document.readyState !== 'complete') {
  await new Promise((done) => window.addEventListener('load', done, { once: true }));
}
return JSON.stringify(document.readyState);
