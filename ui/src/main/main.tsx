// The main page's entry. Every style sheet of the page is imported here, so
// that the build puts them all into the page itself: the loading screen
// written in index.html is styled from the start, and the application, which
// is fetched later, brings no style sheet of its own.
import '../styles/fonts.css';
import '../styles/tokens.css';
import '../styles/base.css';
import './views.css';
import './main.css';
import './views/onboarding/onboarding.css';
import './views/dashboard/dashboard.css';
import './views/history/history.css';
import './views/dictionary/dictionary.css';
import './views/models/models.css';
import './views/settings/settings.css';
import './views/account/account.css';

// WebKit holds back the first paint of a page with little on it until the
// page has loaded, and a module script is part of the load. The application
// is therefore fetched once the page has loaded: the loading screen appears
// without waiting for it, and the application takes it over when it renders.
function startApp(): void {
  import('./start').catch((error: unknown) => {
    console.error('[murmurly] the application could not be loaded:', error);
  });
}

if (document.readyState === 'complete') startApp();
else window.addEventListener('load', startApp, { once: true });
