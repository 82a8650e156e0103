import '../styles/fonts.css';
import '../styles/tokens.css';
import '../styles/base.css';
import './overlay.css';
// Installs window.__murmurlyBridge before the first "overlay-state" can arrive.
import '../bridge';

import { render } from 'preact';
import { Overlay } from './Overlay';

const root = document.getElementById('overlay-root');
if (root) render(<Overlay />, root);
