// Writes the clipboard the way a view does after a command has answered (no
// user gesture in flight).
const { text } = JSON.parse(input);
await new Promise((done) => setTimeout(done, 50));
await navigator.clipboard.writeText(text);
return JSON.stringify(true);
