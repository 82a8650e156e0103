// The application in the main page: the bridge to the core and the views.
// Installs window.__murmurlyBridge before anything can call the core.
import '../bridge';

import { render } from 'preact';
import { App } from './App';
import { createAppStore } from './store';
import { StoreContext } from './useAppState';

const store = createAppStore();
const root = document.getElementById('root');
if (root) {
  render(
    <StoreContext.Provider value={store}>
      <App />
    </StoreContext.Provider>,
    root,
  );
}
