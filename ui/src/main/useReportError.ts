import { useCallback } from 'preact/hooks';
import { errorText } from '../core/errorText';
import { useAppStore } from './useAppState';

/** Shows a failure as an error toast with its text unchanged. */
export function useReportError(): (failure: unknown) => void {
  const store = useAppStore();
  return useCallback((failure: unknown) => store.showToast('error', errorText(failure)), [store]);
}
