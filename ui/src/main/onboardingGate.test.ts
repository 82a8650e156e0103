import { describe, expect, it } from 'vitest';
import type { AuthStatus } from '../core/types';
import { SKIP_ONBOARDING_ITEM, rememberOnboardingDone, showsOnboarding, type ItemStorage } from './onboardingGate';

function mapStorage(items: Record<string, string> = {}): ItemStorage & { items: Record<string, string> } {
  return {
    items,
    getItem: (key) => (Object.prototype.hasOwnProperty.call(items, key) ? items[key] : null),
    setItem: (key, value) => {
      items[key] = value;
    },
  };
}

const throwing: ItemStorage = {
  getItem: () => {
    throw new Error('SecurityError');
  },
  setItem: () => {
    throw new Error('QuotaExceededError');
  },
};

const NO_KEY: AuthStatus = { configured: false, verified: false, email: null };
const KEY_STORED: AuthStatus = { configured: true, verified: false, email: null };

describe('onboarding gate', () => {
  it.each<[string, AuthStatus, ItemStorage | null, boolean]>([
    ['first start: no key, no item', NO_KEY, mapStorage(), true],
    ['finished before: item present', NO_KEY, mapStorage({ [SKIP_ONBOARDING_ITEM]: '1' }), false],
    ['any value of the item counts', NO_KEY, mapStorage({ [SKIP_ONBOARDING_ITEM]: '' }), false],
    ['another item does not count', NO_KEY, mapStorage({ 'mr-other': '1' }), true],
    ['a stored key, even unverified, skips it', KEY_STORED, mapStorage(), false],
    ['unreadable storage: onboarding', NO_KEY, throwing, true],
    ['no storage: onboarding', NO_KEY, null, true],
  ])('%s', (_name, auth, storage, expected) => {
    expect(showsOnboarding(auth, storage)).toBe(expected);
  });

  it('finishing writes "1" under the item, which then skips onboarding', () => {
    const storage = mapStorage();
    rememberOnboardingDone(storage);
    expect(storage.items).toEqual({ [SKIP_ONBOARDING_ITEM]: '1' });
    expect(showsOnboarding(NO_KEY, storage)).toBe(false);
  });

  it('a refused write is reported instead of looping back into onboarding', () => {
    expect(() => rememberOnboardingDone(throwing)).toThrow('QuotaExceededError');
    expect(() => rememberOnboardingDone(null)).toThrow('local storage is not available');
  });
});
