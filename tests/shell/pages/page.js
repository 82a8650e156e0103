// Like the real title bar: pressing on the drag region asks the shell to move
// the window.
document.addEventListener('mousedown', (event) => {
  if (event.button === 0 && event.target.closest('[data-drag-region]')) {
    window.__murmurlyBridge.shell('window.startDrag').catch(() => {});
  }
});
