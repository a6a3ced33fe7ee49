// attempt() (lib/attempt) with the toast of this page as the default sink.
import { useCallback } from 'react';
import { useToast } from '../components/ui';
import { attempt, report, type FailureSinks } from '../lib/attempt';

export function useAttempt() {
  const toast = useToast();
  const run = useCallback(
    <T,>(fn: () => Promise<T>, sinks: Omit<FailureSinks, 'toast'> = {}) => attempt(fn, { toast, ...sinks }),
    [toast],
  );
  const fail = useCallback((err: unknown, sinks: Omit<FailureSinks, 'toast'> = {}) => report(err, { toast, ...sinks }), [toast]);
  return { run, fail };
}
