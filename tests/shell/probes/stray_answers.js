// Answers the fixture page received for calls it never made.
return JSON.stringify(window.__murmurlyBridge.strayAnswers);
