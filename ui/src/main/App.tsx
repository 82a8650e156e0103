import { useCallback, useEffect, useState } from 'preact/hooks';
import { listen } from '../bridge';
import * as commands from '../core/commands';
import { LoadingScreen } from './components/LoadingScreen';
import { TitleBar } from './components/TitleBar';
import { ToastView } from './components/ToastView';
import { wireCoreEvents } from './coreEvents';
import { loadSession, type StartupOutcome } from './startup';
import { useAppStore } from './useAppState';
import { SettingsSnapshot } from './views/SettingsSnapshot';

export function App() {
  const store = useAppStore();
  const [outcome, setOutcome] = useState<StartupOutcome | null>(null);
  const [retrying, setRetrying] = useState(false);

  useEffect(
    () =>
      wireCoreEvents(store, {
        listen,
        startCapture: commands.startCapture,
        stopCapture: commands.stopCapture,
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

  if (!outcome) {
    return (
      <>
        <LoadingScreen />
        <ToastView />
      </>
    );
  }

  return (
    <div class="layout">
      <TitleBar />
      <div class="layout__body">
        <main class="layout__main">
          <SettingsSnapshot outcome={outcome} retrying={retrying} onRetry={retry} />
        </main>
      </div>
      <ToastView />
    </div>
  );
}
