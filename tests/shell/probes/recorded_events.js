// The events kept since record_events, waiting up to `waitMs` for `count` of them.
const { count, waitMs } = JSON.parse(input);
const deadline = Date.now() + (waitMs ?? 0);
while ((window.__recordedEvents ?? []).length < (count ?? 0) && Date.now() < deadline) {
  await new Promise((done) => setTimeout(done, 20));
}
return JSON.stringify(window.__recordedEvents ?? null);
