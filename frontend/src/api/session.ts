// The tab's credential for the local service: a session secret that the
// launch page left in sessionStorage. It goes along only as a header on the
// requests of this page's own script, never by itself as a cookie would, so a
// link, an image or a form toward another port (or toward a stranger that
// took Velmo's port after it stopped) carries nothing. A new tab opened by
// hand has none and is told how to get in.

export const SESSION_KEY = 'velmo-session';
export const SESSION_HEADER = 'X-Velmo-Session';

export function sessionSecret(): string | null {
  try {
    return globalThis.sessionStorage.getItem(SESSION_KEY);
  } catch {
    return null;
  }
}

/** Replaces the tab's secret (after the access token was rotated). */
export function setSessionSecret(secret: string): void {
  globalThis.sessionStorage.setItem(SESSION_KEY, secret);
}

/** The header that carries the secret; empty when the tab has none. */
export function sessionHeaders(): Record<string, string> {
  const secret = sessionSecret();
  return secret ? { [SESSION_HEADER]: secret } : {};
}
