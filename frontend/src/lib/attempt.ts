// One way to run an action against the service and report its failure: the
// error goes to the fields it names (a refused form value), else to the place
// the caller shows errors in, else to a toast. Cancelled requests report
// nothing: whoever cancelled them has moved on.
import { ApiError, errorMessage, isAbort } from '../api/client';

export interface FailureSinks {
  /** Field name → message; given, field errors go here instead of the message. */
  fields?: (errors: Record<string, string>) => void;
  /** Where the message goes when it belongs to no field; defaults to the toast. */
  message?: (text: string) => void;
  /** Put before the message ("加载邮件失败：…"). */
  prefix?: string;
  toast?: (text: string, kind: 'error') => void;
}

/**
 * Field errors keyed by the top-level field (the service reports nested
 * fields as "notify_types.digest"; forms label the whole setting).
 */
export function fieldErrors(err: unknown): Record<string, string> {
  if (!(err instanceof ApiError)) return {};
  const out: Record<string, string> = {};
  for (const [k, v] of Object.entries(err.fields)) {
    const top = k.split('.')[0];
    if (!(top in out)) out[top] = v;
  }
  return out;
}

/** Sends an error to where it belongs (see FailureSinks). */
export function report(err: unknown, sinks: FailureSinks): void {
  if (isAbort(err)) return;
  const fields = fieldErrors(err);
  if (sinks.fields && Object.keys(fields).length) {
    sinks.fields(fields);
    return;
  }
  const text = `${sinks.prefix ?? ''}${errorMessage(err)}`;
  if (sinks.message) sinks.message(text);
  else sinks.toast?.(text, 'error');
}

/** Runs `fn`; its value on success, undefined after reporting its failure. */
export async function attempt<T>(fn: () => Promise<T>, sinks: FailureSinks): Promise<T | undefined> {
  try {
    return await fn();
  } catch (err) {
    report(err, sinks);
    return undefined;
  }
}
