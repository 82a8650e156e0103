import { ArrowRight, Cloud, HardDrive, Mic } from 'lucide-preact';
import { useState } from 'preact/hooks';
import * as commands from '../../../core/commands';
import { Kbd } from '../../components/Kbd';
import { pageStorage, rememberOnboardingDone } from '../../onboardingGate';
import { useAppState, useAppStore } from '../../useAppState';
import { useReportError } from '../../useReportError';
import { KEY_PLACEHOLDER, openLoginPage } from '../account/loginPage';

type Step = 0 | 1 | 2;

const CHOICES = [
  {
    engine: 'local',
    Icon: HardDrive,
    title: 'On-device',
    description: 'Runs Whisper locally. Fully offline. Audio never leaves your machine.',
  },
  {
    engine: 'cloud',
    Icon: Cloud,
    title: 'Cloud',
    description: 'Multilingual Whisper through the Hollowpeak API. Faster, 99+ languages.',
  },
] as const;

function useFinish() {
  const reportError = useReportError();
  // The item makes every later start skip onboarding; the reload starts the
  // page afresh in the main layout.
  return () => {
    try {
      rememberOnboardingDone(pageStorage());
    } catch (failure) {
      reportError(failure);
      return;
    }
    window.location.reload();
  };
}

function ChooseEngine({ onChosen }: { onChosen(step: Step): void }) {
  const store = useAppStore();
  const finish = useFinish();

  // A failure shows nothing and leaves the step as it is.
  const choose = (engine: 'local' | 'cloud') => {
    const settings = store.get().settings;
    if (!settings) return;
    commands
      .updateSettings({ ...settings, engine })
      .then((saved) => {
        store.setSettings(saved);
        onChosen(engine === 'cloud' ? 1 : 2);
      })
      .catch(() => undefined);
  };

  return (
    <div class="onboarding__step onboarding__step--welcome fade-in" data-testid="onboarding-step" data-step="0">
      <div>
        <div class="onboarding__tile" aria-hidden="true">
          <Mic size={22} />
        </div>
        <h1 class="onboarding__title onboarding__title--below-tile">Welcome to Murmurly</h1>
        <p class="onboarding__lead">
          Hold a hotkey, speak, and the transcript types itself into any app on your desktop. First, pick how you want
          to transcribe.
        </p>
      </div>
      <div class="onboarding__choices">
        {CHOICES.map(({ engine, Icon, title, description }) => (
          <button
            key={engine}
            type="button"
            class="choice"
            data-testid={`onboarding-choice-${engine}`}
            onClick={() => choose(engine)}
          >
            <Icon class="choice__icon" size={18} />
            <span class="choice__title">{title}</span>
            <span class="choice__description">{description}</span>
          </button>
        ))}
      </div>
      <div>
        <button type="button" class="text-button" data-testid="onboarding-skip" onClick={finish}>
          Skip — I'll set up later
        </button>
      </div>
    </div>
  );
}

function EnterKey({ onStep }: { onStep(step: Step): void }) {
  const store = useAppStore();
  const reportError = useReportError();
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);

  // The key goes as typed: the core trims it and names a blank one. Storing a
  // key makes the account configured, which already ends onboarding.
  const continueWithKey = () => {
    if (key === '' || busy) return;
    setBusy(true);
    commands
      .setApiKey(key)
      .then(() => commands.authStatus())
      .then((status) => {
        store.setAuth(status);
        if (status.verified) onStep(2);
        else store.showToast('error', "Couldn't verify that key.");
      }, reportError)
      .finally(() => setBusy(false));
  };

  return (
    <div class="onboarding__step fade-in" data-testid="onboarding-step" data-step="1">
      <div>
        <h1 class="onboarding__title">Sign in to Hollowpeak</h1>
        <p class="onboarding__lead">
          Paste a personal API key from your Hollowpeak account. We'll store it in your OS keychain — never on disk in
          plaintext.
        </p>
      </div>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          continueWithKey();
        }}
      >
        <input
          type="password"
          class="input input--panel input--tall"
          placeholder={KEY_PLACEHOLDER}
          aria-label="Hollowpeak API key"
          autocomplete="off"
          spellcheck={false}
          data-testid="onboarding-key"
          value={key}
          onInput={(event) => setKey(event.currentTarget.value)}
        />
        <div class="onboarding__buttons">
          <button
            type="submit"
            class="btn btn--primary btn--tall"
            data-testid="onboarding-continue"
            disabled={busy || key === ''}
          >
            {busy ? 'Verifying…' : 'Continue'}
            <ArrowRight size={14} />
          </button>
          <button
            type="button"
            class="btn btn--secondary btn--tall"
            data-testid="onboarding-get-key"
            onClick={() => openLoginPage().catch(reportError)}
          >
            Get a key
          </button>
        </div>
      </form>
      <div>
        <button type="button" class="text-button" data-testid="onboarding-back" onClick={() => onStep(0)}>
          ← Back
        </button>
      </div>
    </div>
  );
}

function AllSet() {
  const hotkey = useAppState((state) => state.settings?.hotkeyBinding ?? '');
  const finish = useFinish();
  return (
    <div class="onboarding__step fade-in" data-testid="onboarding-step" data-step="2">
      <div>
        <h1 class="onboarding__title">You're set</h1>
        <p class="onboarding__lead">
          Default hotkey is <Kbd testId="onboarding-hotkey">{hotkey}</Kbd>. Hold to dictate, release to inject. Change it
          anytime from Settings.
        </p>
      </div>
      <ol class="onboarding__howto">
        <li>
          <span class="onboarding__number">1.</span>
          <span>Focus the app you want text in — editor, terminal, browser, anything.</span>
        </li>
        <li>
          <span class="onboarding__number">2.</span>
          <span>
            Hold <Kbd>{hotkey}</Kbd> and speak.
          </span>
        </li>
        <li>
          <span class="onboarding__number">3.</span>
          <span>Release. Your words appear at the cursor.</span>
        </li>
      </ol>
      <div>
        <button type="button" class="btn btn--primary btn--tall btn--wide" data-testid="onboarding-finish" onClick={finish}>
          Open Murmurly <ArrowRight size={14} />
        </button>
      </div>
    </div>
  );
}

export function Onboarding() {
  const [step, setStep] = useState<Step>(0);
  return (
    <div class="onboarding" data-testid="onboarding">
      <div class="onboarding__column">
        {step === 0 && <ChooseEngine onChosen={setStep} />}
        {step === 1 && <EnterKey onStep={setStep} />}
        {step === 2 && <AllSet />}
      </div>
    </div>
  );
}
