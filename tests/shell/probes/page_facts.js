// What the page itself can tell about where and how it runs.
return JSON.stringify({
  title: document.title,
  href: location.href,
  origin: location.origin,
  secureContext: window.isSecureContext,
  platform: navigator.platform,
  inlineScriptRan: window.inlineScriptRan === true,
  bridgeInstalled: typeof window.__murmurlyBridge === 'object',
});
