import type { FunctionComponent } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import * as commands from '../core/commands';
import { FileTranscriptionBar } from './components/FileTranscriptionBar';
import { LoadingScreen } from './components/LoadingScreen';
import { Sidebar } from './components/Sidebar';
import { TitleBar } from './components/TitleBar';
import { ToastView } from './components/ToastView';
import { wireCoreEvents } from './coreEvents';
import { pageStorage, showsOnboarding } from './onboardingGate';
import { loadSession, type StartupOutcome } from './startup';
import type { Page } from './store';
import { useAppState, useAppStore } from './useAppState';
import { AccountView } from './views/account/AccountView';
import { DashboardView } from './views/dashboard/DashboardView';
import { DictionaryView } from './views/dictionary/DictionaryView';
import { HistoryView } from './views/history/HistoryView';
import { ModelsView } from './views/models/ModelsView';
import { Onboarding } from './views/onboarding/Onboarding';
import { SettingsView } from './views/settings/SettingsView';

const VIEWS: Record<Page, FunctionComponent> = {
  dashboard: DashboardView,
  history: HistoryView,
  dictionary: DictionaryView,
  models: ModelsView,
  settings: SettingsView,
  account: AccountView,
};

function failureOf(outcome: StartupOutcome | null): string | null {
  return outcome?.settingsError ?? outcome?.authError ?? null;
}

export function App() {
  const store = useAppStore();
  const settings = useAppState((state) => state.settings);
  const auth = useAppState((state) => state.auth);
  const page = useAppState((state) => state.page);
  const [outcome, setOutcome] = useState<StartupOutcome | null>(null);
  const [retrying, setRetrying] = useState(false);

  useEffect(
    () =>
      wireCoreEvents(store, {
        listen,
        getShortcutStatus: commands.getShortcutStatus,
      }),
    [store],
  );

  useEffect(() => {
    loadSession(store, commands).then(setOutcome);
  }, [store]);

  const retry = useCallback(() => {
    setRetrying(true);
    loadSession(store, commands)
      .then(setOutcome)
      .finally(() => setRetrying(false));
  }, [store]);

  if (!settings || !auth) {
    return (
      <>
        <LoadingScreen failure={failureOf(outcome)} retrying={retrying} onRetry={retry} />
        <ToastView />
      </>
    );
  }

  if (showsOnboarding(auth, pageStorage())) {
    return (
      <div class="layout" data-testid="layout-onboarding">
        <TitleBar />
        <main class="layout__onboarding">
          <Onboarding />
        </main>
        <ToastView />
      </div>
    );
  }

  const View = VIEWS[page];
  return (
    <div class="layout" data-testid="layout-main">
      <TitleBar />
      <div class="layout__body">
        <Sidebar />
        <main class="layout__main">
          <FileTranscriptionBar />
          {/* Keyed by the view so that choosing another one drops the old one's local state. */}
          <View key={page} />
        </main>
      </div>
      <ToastView />
    </div>
  );
}
