// The browser side of an OAuth sign-in, outside React: which provider an
// address belongs to, and following a flow until the provider's return to the
// service has settled it. The flow lives in the service's memory for ten
// minutes; after that (or after a restart of the service) it is gone, which
// ends the wait as a failure instead of polling forever.
import { ApiError } from '../api/client';
import type { OAuthFlow, OAuthProviderStatus } from '../api/oauth';

export const FLOW_POLL_MS = 1000;
/** Matches the service's flow lifetime; a sign-in left open longer has expired there too. */
export const FLOW_LIFETIME_MS = 600_000;

/** The provider whose domains hold this address, if any. */
export function providerForEmail(email: string, providers: OAuthProviderStatus[]): OAuthProviderStatus | undefined {
  const at = email.trim().lastIndexOf('@');
  if (at < 0) return undefined;
  const domain = email.trim().slice(at + 1).toLowerCase();
  return providers.find((p) => p.domains.some((d) => d.toLowerCase() === domain));
}

export interface FollowOptions {
  intervalMs?: number;
  lifetimeMs?: number;
  signal?: AbortSignal;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

/**
 * Polls the flow until it is "done" or "error". A flow the service no longer
 * knows (404) and a wait past the flow's lifetime end as an "error" outcome;
 * network failures are retried, since the service may be busy with the
 * exchange. Cancelling through the signal throws an AbortError.
 */
export async function followOAuthFlow(
  state: string,
  get: (state: string, signal?: AbortSignal) => Promise<OAuthFlow>,
  o: FollowOptions = {},
): Promise<OAuthFlow> {
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = o.now ?? Date.now;
  const deadline = now() + (o.lifetimeMs ?? FLOW_LIFETIME_MS);
  for (;;) {
    if (o.signal?.aborted) throw new DOMException('aborted', 'AbortError');
    try {
      const flow = await get(state, o.signal);
      if (flow.status !== 'pending') return flow;
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) return { status: 'error', detail: err.message, email: '' };
      if (!(err instanceof ApiError) || err.status !== 0) throw err;
    }
    if (now() >= deadline) return { status: 'error', detail: '授权等待超时，请重新发起授权', email: '' };
    await sleep(o.intervalMs ?? FLOW_POLL_MS);
  }
}
