// Reloads the page once this call has returned.
setTimeout(() => location.reload(), 0);
return JSON.stringify(true);
