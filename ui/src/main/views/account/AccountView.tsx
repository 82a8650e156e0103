import { LogOut } from 'lucide-preact';
import { useState } from 'preact/hooks';
import * as commands from '../../../core/commands';
import { ViewFrame } from '../../components/ViewFrame';
import { useAppState, useAppStore } from '../../useAppState';
import { useReportError } from '../../useReportError';
import { KEY_PLACEHOLDER, openLoginPage } from './loginPage';

function SignedIn({ email }: { email: string | null }) {
  const store = useAppStore();
  // No confirmation, and a failure is not reported: the view then simply stays signed in.
  const signOut = () => {
    commands
      .clearApiKey()
      .then(commands.authStatus)
      .then(store.setAuth)
      .catch(() => undefined);
  };
  return (
    <div class="account-row">
      <span class="account-row__email" data-testid="account-email">
        {email || 'Signed in'}
      </span>
      <button type="button" class="btn btn--secondary btn--compact" data-testid="account-sign-out" onClick={signOut}>
        <LogOut size={13} /> Sign out
      </button>
    </div>
  );
}

function SignInForm() {
  const store = useAppStore();
  const reportError = useReportError();
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState(false);
  const trimmed = key.trim();

  const signIn = () => {
    if (trimmed === '' || busy) return;
    setBusy(true);
    commands
      .setApiKey(trimmed)
      .then(() => commands.verifyApiKey())
      .then((status) => {
        store.setAuth(status);
        setKey('');
        store.showToast('ok', 'Signed in');
      }, reportError)
      .finally(() => setBusy(false));
  };

  return (
    <>
      <label class="account-card__intro" for="account-key">
        Paste a Hollowpeak API key. The key lives in your OS keychain.
      </label>
      {/* A form, so Enter in the field signs in as the button does. */}
      <form
        class="account-card__row"
        onSubmit={(event) => {
          event.preventDefault();
          signIn();
        }}
      >
        <input
          id="account-key"
          type="password"
          class="input account-card__key"
          placeholder={KEY_PLACEHOLDER}
          autocomplete="off"
          spellcheck={false}
          data-testid="account-key"
          value={key}
          onInput={(event) => setKey(event.currentTarget.value)}
        />
        <button type="submit" class="btn btn--primary btn--wide" data-testid="account-sign-in" disabled={busy || trimmed === ''}>
          {busy ? 'Verifying…' : 'Sign in'}
        </button>
      </form>
      <button
        type="button"
        class="text-button"
        data-testid="account-open-login"
        onClick={() => openLoginPage().catch(reportError)}
      >
        Need a key? Open the dashboard →
      </button>
    </>
  );
}

export function AccountView() {
  const auth = useAppState((state) => state.auth);
  return (
    <ViewFrame
      title="Account"
      subtitle="Sign in to unlock cloud transcription with 99+ languages."
      width="narrow"
      testId="view-account"
    >
      <div class="card account-card" data-testid="account-card" data-verified={auth?.verified ? 'true' : 'false'}>
        {auth?.verified ? <SignedIn email={auth.email} /> : <SignInForm />}
      </div>
    </ViewFrame>
  );
}
