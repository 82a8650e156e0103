// Whether the first-run onboarding replaces the main layout. Decided on every
// render: storing a key during onboarding makes the account configured, which
// switches to the main layout at once.

import type { AuthStatus } from '../core/types';

export const SKIP_ONBOARDING_ITEM = 'mr-skip-onboarding';

/** The part of the Web Storage interface the gate uses; tests hand in a map. */
export interface ItemStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** Onboarding shows while no key is stored and onboarding was never finished here. */
export function showsOnboarding(auth: AuthStatus, storage: ItemStorage | null): boolean {
  if (auth.configured) return false;
  try {
    return storage?.getItem(SKIP_ONBOARDING_ITEM) == null;
  } catch {
    // Storage the page may not read counts as never finished.
    return true;
  }
}

/** Remembers that onboarding ended; throws when the storage refuses the write. */
export function rememberOnboardingDone(storage: ItemStorage | null): void {
  if (!storage) throw new Error('local storage is not available');
  storage.setItem(SKIP_ONBOARDING_ITEM, '1');
}

/** The page's local storage, or null where reaching it throws. */
export function pageStorage(): ItemStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}
