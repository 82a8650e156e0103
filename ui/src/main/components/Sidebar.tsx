import { Activity, BookOpen, Boxes, CircleUser, History, Settings2 } from 'lucide-preact';
import { capitalize } from '../../lib/format';
import type { Page } from '../store';
import { useAppState, useAppStore } from '../useAppState';
import { Kbd } from './Kbd';

const NAVIGATION: ReadonlyArray<{ page: Page; label: string; Icon: typeof Activity }> = [
  { page: 'dashboard', label: 'Dashboard', Icon: Activity },
  { page: 'history', label: 'History', Icon: History },
  { page: 'dictionary', label: 'Dictionary', Icon: BookOpen },
  { page: 'models', label: 'Models', Icon: Boxes },
  { page: 'settings', label: 'Settings', Icon: Settings2 },
  { page: 'account', label: 'Account', Icon: CircleUser },
];

function Footer() {
  const engine = useAppState((state) => state.settings?.engine);
  const hotkey = useAppState((state) => state.settings?.hotkeyBinding);
  return (
    <dl class="sidebar__footer">
      <div class="sidebar__footer-row">
        <dt>Engine</dt>
        <dd class="sidebar__engine" data-testid="sidebar-engine">
          {engine ? capitalize(engine) : '—'}
        </dd>
      </div>
      <div class="sidebar__footer-row">
        <dt>Hotkey</dt>
        <dd data-testid="sidebar-hotkey">{hotkey ? <Kbd small>{hotkey}</Kbd> : '—'}</dd>
      </div>
    </dl>
  );
}

export function Sidebar() {
  const store = useAppStore();
  const current = useAppState((state) => state.page);
  return (
    <aside class="sidebar" data-testid="sidebar">
      <nav class="sidebar__nav" aria-label="Views">
        {NAVIGATION.map(({ page, label, Icon }) => (
          <button
            key={page}
            type="button"
            class={`nav-item${page === current ? ' nav-item--active' : ''}`}
            aria-current={page === current ? 'page' : undefined}
            data-testid={`nav-${page}`}
            onClick={() => store.setPage(page)}
          >
            <Icon class="nav-item__icon" size={15} />
            {label}
          </button>
        ))}
      </nav>
      <Footer />
    </aside>
  );
}
