import { useCallback, useEffect, useRef } from 'preact/hooks';

/**
 * For views that reload while earlier loads may still be pending (a dictation
 * changes the capture state several times in a second). `begin()` marks a new
 * load and returns a check that stays true only while that load is the newest
 * one and the view is still shown, so a slow, stale reply never overwrites a
 * newer one and nothing lands in a view that is gone.
 */
export function useLoadGuard(): () => () => boolean {
  const state = useRef({ generation: 0, shown: true });

  useEffect(() => {
    const current = state.current;
    current.shown = true;
    return () => {
      current.shown = false;
    };
  }, []);

  return useCallback(() => {
    const current = state.current;
    const mine = ++current.generation;
    return () => current.shown && current.generation === mine;
  }, []);
}
