import '../styles/fonts.css';
import '../styles/tokens.css';
import '../styles/base.css';
import './views.css';
import './main.css';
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
