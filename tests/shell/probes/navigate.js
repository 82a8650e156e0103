// Tries to leave the application's origin in the ways a page (or injected
// content) could, then reports where the page is.
const { url, how } = JSON.parse(input);
if (how === 'location') {
  location.href = url;
} else if (how === 'link') {
  const link = document.createElement('a');
  link.href = url;
  document.body.append(link);
  link.click();
} else if (how === 'new-window-link') {
  const link = document.createElement('a');
  link.href = url;
  link.target = '_blank';
  document.body.append(link);
  link.click();
} else if (how === 'window-open') {
  window.__opened = window.open(url);
} else if (how === 'iframe') {
  const frame = document.createElement('iframe');
  frame.src = url;
  document.body.append(frame);
}
await new Promise((done) => setTimeout(done, 700));
return JSON.stringify({ href: location.href, opened: Boolean(window.__opened) });
