// The main page's own timings, in milliseconds from its navigation start, and
// the font faces it loaded (WebKit keeps no resource timing for the
// application's own URI scheme, so the files fetched cannot be listed). WebKit keeps the paint entries of the document, so
// asking after the fact gives the same answer as watching from the start; a
// page that has not painted or finished loading yet is waited for.
async function pageTiming() {
  const paintNamed = (name) => performance.getEntriesByName(name)[0] ?? null;
  const contentful =
    paintNamed('first-contentful-paint') ??
    (await new Promise((resolve) => {
      new PerformanceObserver((list, observer) => {
        const painted = list.getEntriesByName('first-contentful-paint')[0];
        if (painted) {
          observer.disconnect();
          resolve(painted);
        }
      }).observe({ type: 'paint', buffered: true });
    }));
  if (document.readyState !== 'complete') {
    await new Promise((done) => window.addEventListener('load', done, { once: true }));
  }
  // loadEventEnd is written once the load handlers have returned.
  await new Promise((done) => setTimeout(done, 0));
  const navigation = performance.getEntriesByType('navigation')[0];
  const legacy = performance.timing;
  const sinceStart = (epochMs) => (epochMs ? epochMs - legacy.navigationStart : null);
  return {
    firstPaint: paintNamed('first-paint')?.startTime ?? null,
    firstContentfulPaint: contentful.startTime,
    domContentLoaded: navigation ? navigation.domContentLoadedEventEnd : sinceStart(legacy.domContentLoadedEventEnd),
    load: navigation ? navigation.loadEventEnd : sinceStart(legacy.loadEventEnd),
    fonts: [...document.fonts]
      .filter((face) => face.status === 'loaded')
      .map((face) => `${face.family.replaceAll('"', '')} ${face.weight}`),
  };
}
