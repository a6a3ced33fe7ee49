// One browser session against the real binary: Velmo with a fresh data
// directory, Chromium kept on loopback, and a watch on the page's console and
// uncaught errors: a session that logged any error fails at the end.
import assert from 'node:assert/strict';
import { launchBrowser, startDeadEndProxy } from './browser.mjs';
import { openLaunchPage, startVelmo } from './velmo.mjs';

/** Polls `check` (sync or async) until it returns a truthy value; returns that value. */
export async function waitFor(check, { timeout = 30000, what = 'condition', interval = 100 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

export function watchConsole(page, problems) {
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'assert') problems.push(`console ${m.type()}: ${m.text()} @ ${m.location()?.url ?? ''}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.stack || err.message}`));
  page.on('crash', () => problems.push('page crashed'));
}

// `velmoEnv`: further environment for the service (a prepared data directory).
// `shortcutOffer`: keep the one-time desktop-shortcut offer; other tests start
// with it already seen, so a banner does not shift the page under them.
export async function openSession({ env, viewport = { width: 1400, height: 860 }, velmoEnv = {}, shortcutOffer = false, binary } = {}) {
  const proxy = await startDeadEndProxy();
  const velmo = await startVelmo({ env: { ...(env ? { SSL_CERT_FILE: env.bundle } : {}), ...velmoEnv }, binary });
  if (!shortcutOffer) {
    await fetch(`${velmo.url}/api/desktop-shortcut/banner-seen`, { method: 'POST', headers: { Cookie: velmo.cookie } }).catch(() => {});
  }
  const browser = await launchBrowser({ proxyPort: proxy.port });
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await page.setViewportSize(viewport);
  const problems = [];
  // Messages that are the point of a test (a tracker the proxy refuses) are
  // allowed by the test through `allow`.
  const allow = [];
  watchConsole(page, problems);
  browser.context.on('page', (p) => watchConsole(p, problems));
  // In through the launcher's page, as the user's browser gets in.
  await openLaunchPage(page, velmo);

  const api = async (path, { method = 'GET', body } = {}) => {
    const res = await fetch(`${velmo.url}${path}`, {
      method,
      headers: { Cookie: velmo.cookie, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await res.text();
    const json = text ? JSON.parse(text) : null;
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
    return json;
  };

  return {
    velmo,
    browser,
    page,
    proxy,
    api,
    allow,
    problems,
    /** Fails when the page logged an error nobody expected. */
    assertClean() {
      const left = problems.filter((p) => !allow.some((re) => re.test(p)));
      assert.deepEqual(left, [], 'the page logged errors');
    },
    async close() {
      await browser.close().catch(() => {});
      await proxy.close();
      await velmo.stop();
    },
  };
}

/** Adds an account for `user` on the test Dovecot through the API and waits for its first sync. */
export async function addAccount(s, env, user) {
  const { account } = await s.api('/api/accounts', {
    method: 'POST',
    body: {
      email: user.email,
      password: user.password,
      imap_server: 'localhost',
      imap_port: env.imapsPort,
      smtp_server: 'localhost',
      smtp_port: env.submissionPort,
    },
  });
  await waitSynced(s, account.id);
  return account;
}

export async function waitSynced(s, accountId, { since = null, timeout = 120000 } = {}) {
  return waitFor(
    async () => {
      const { accounts } = await s.api('/api/accounts');
      const a = accounts.find((x) => x.id === accountId);
      if (a?.status === 'auth_error' || a?.status === 'connection_error') throw new Error(`${a.status}: ${a.status_detail}`);
      return a && a.status !== 'syncing' && a.last_sync_at && a.last_sync_at !== since ? a : null;
    },
    { timeout, what: `account ${accountId} to finish syncing` },
  );
}
