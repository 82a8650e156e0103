import { useReducer } from 'preact/hooks';

/**
 * Controls show the core's values, which change only when a save succeeds. A
 * failed save leaves the state as it was, so nothing re-renders and the
 * element would keep what the user picked; re-rendering puts the stored value
 * back.
 */
export function useForceRender(): () => void {
  const [, bump] = useReducer((count: number) => count + 1, 0);
  return bump as () => void;
}
