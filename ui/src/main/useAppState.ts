import { createContext } from 'preact';
import { useContext, useEffect, useRef, useState } from 'preact/hooks';
import type { AppState, AppStore } from './store';

export const StoreContext = createContext<AppStore | null>(null);

export function useAppStore(): AppStore {
  const store = useContext(StoreContext);
  if (!store) throw new Error('useAppStore used outside StoreContext');
  return store;
}

/** Reads one member (or a value derived from the state) and re-renders when it changes. */
export function useAppState<T>(select: (state: AppState) => T): T {
  const store = useAppStore();
  const selectRef = useRef(select);
  selectRef.current = select;
  const [value, setValue] = useState(() => select(store.get()));

  useEffect(() => {
    const update = () => setValue(() => selectRef.current(store.get()));
    // The state may have changed between the first render and this subscription.
    update();
    return store.subscribe(update);
  }, [store]);

  return value;
}
