// The overlay's bars as drawn, sampled every `everyMs` for `count` frames:
// per frame the height in pixels and the tone of each bar, and the state line.
const { count = 12, everyMs = 45 } = JSON.parse(input);
const frames = [];
for (let i = 0; i < count; i++) {
  const bars = [...document.querySelectorAll('[data-testid="overlay-bar"]')];
  frames.push({
    state: document.querySelector('[data-testid="overlay-panel"]')?.dataset.state ?? null,
    line: document.querySelector('[data-testid="overlay-state-text"]')?.textContent ?? null,
    heights: bars.map((bar) => bar.getBoundingClientRect().height),
    tones: bars.map((bar) => bar.dataset.tone),
  });
  await new Promise((done) => setTimeout(done, everyMs));
}
return JSON.stringify(frames);
