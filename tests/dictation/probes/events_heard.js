// The events kept since the last listen_afresh, or null before the first.
return JSON.stringify(window.__dictationEvents ?? null);
