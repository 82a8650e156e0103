// Inserts an inline script and an inline event handler; reports whether either ran.
window.__inlineRan = false;
const script = document.createElement('script');
script.textContent = 'window.__inlineRan = true;';
document.head.append(script);
const image = document.createElement('img');
image.setAttribute('onerror', 'window.__inlineRan = true;');
image.src = 'missing.png';
document.body.append(image);
await new Promise((done) => setTimeout(done, 300));
return JSON.stringify(window.__inlineRan);
