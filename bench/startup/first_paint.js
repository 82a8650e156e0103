// When the page started loading and when it first painted text or an image,
// both in milliseconds since the Unix epoch, so the benchmark can subtract the
// time it started the process: the first tells the native start-up apart from
// the page's own. WebKit keeps the paint timing entry of the document, so
// asking after the fact gives the same answer as watching from the start; a
// page that has not painted yet is waited for.
async function firstPaint() {
  const name = 'first-contentful-paint';
  const recorded = performance.getEntriesByName(name)[0];
  const entry =
    recorded ??
    (await new Promise((resolve) => {
      new PerformanceObserver((list, observer) => {
        const painted = list.getEntriesByName(name)[0];
        if (painted) {
          observer.disconnect();
          resolve(painted);
        }
      }).observe({ type: 'paint', buffered: true });
    }));
  return {
    navigationStart: performance.timeOrigin,
    firstContentfulPaint: performance.timeOrigin + entry.startTime,
  };
}
