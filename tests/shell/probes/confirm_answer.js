return JSON.stringify(window.__confirmAnswer === undefined ? 'unanswered' : window.__confirmAnswer);
