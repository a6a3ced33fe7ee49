// The wait for the service after it was asked to restart into a new version:
// the old process answers for a moment longer, then the port is closed, then
// the new process answers. A health answer counts only once the old process
// was seen gone or the version changed, so the page does not reload into the
// process that is about to end. The new process starts with a new access
// token and opens a tab of its own: when it refuses this tab's session (401),
// the restart is done and this page has nothing more to load.
import { ApiError } from '../api/client';
import type { Health } from '../api/types';

export interface RestartWatch {
  health: () => Promise<Health>;
  oldVersion: string;
  intervalMs?: number;
  timeoutMs?: number;
  sleep?: (ms: number) => Promise<void>;
  now?: () => number;
}

/**
 * Resolves with the new health answer, 'relaunched' when the new process
 * answers but no longer knows this tab, or null when the service did not come
 * back in time.
 */
export async function waitForRestart(o: RestartWatch): Promise<Health | 'relaunched' | null> {
  const sleep = o.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const now = o.now ?? Date.now;
  const deadline = now() + (o.timeoutMs ?? 120_000);
  let wentAway = false;
  while (now() < deadline) {
    try {
      const h = await o.health();
      if (wentAway || h.version !== o.oldVersion) return h;
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) return 'relaunched';
      wentAway = true;
    }
    await sleep(o.intervalMs ?? 1000);
  }
  return null;
}

/** The port of the page's own address, which the new process takes over. */
export function pagePort(loc: { port: string; protocol: string }): number {
  if (loc.port) return Number(loc.port);
  return loc.protocol === 'https:' ? 443 : 80;
}
