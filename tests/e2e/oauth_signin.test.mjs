// OAuth sign-in in Chromium against the real binary: with no client the
// settings page says what to configure; the user's own client is saved from
// the page; "使用 Google 账号授权", offered by the add-account form for the
// provider's domain, opens the provider's page in a new window,
// the provider (a loopback stand-in) sends the browser back to the service's
// callback, and the page learns the outcome by itself. The new account then
// syncs from the test Dovecot and sends through the SMTP sink, both with
// XOAUTH2 and the token the code exchange issued (it has no password at all).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Imap, message } from './lib/imap.mjs';
import { startOAuthProvider } from './lib/oauth_provider.mjs';
import { openSession, waitFor, waitSynced } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('oauth_signin');
const tok = uniqueToken('oa');
const user = newUser('oauth');
const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject: `Waiting ${tok}`, text: 'synced over XOAUTH2' }));
await imap.close();

const provider = await startOAuthProvider(env);
// The provider's endpoints and servers point at the stand-ins, and its domain
// is the test environment's; no built-in client is configured.
const dataDir = mkdtempSync(join(tmpdir(), 'velmo-oauth-data-'));
writeFileSync(
  join(dataDir, 'oauth.json'),
  JSON.stringify({
    gmail: {
      auth_url: provider.authUrl,
      token_url: provider.tokenUrl,
      domains: ['velmo.test'],
      imap_server: 'localhost',
      imap_port: env.imapsPort,
      smtp_server: 'localhost',
      smtp_port: env.submissionPort,
    },
  }),
);

const s = await openSession({ env, velmoEnv: { VELMO_DATA_DIR: dataDir } });
const { page } = s;
const gmail = page.getByTestId('oauth-provider').and(page.locator('[data-provider=gmail]'));
const signIn = gmail.getByRole('button', { name: '使用 Google 账号授权' });

try {
  await page.goto(`${s.velmo.url}/#/settings/accounts`);
  await gmail.waitFor();
  // No client: the button is off and the page says what to configure.
  assert.match(await gmail.getByTestId('oauth-config-hint').textContent(), /暂无可用的 OAuth 客户端.*oauth\.json/);
  assert.equal(await signIn.isDisabled(), true);

  // The user's own client, saved from the page.
  const clientId = `e2e-client-${tok}`;
  await gmail.getByRole('button', { name: '配置自建客户端' }).click();
  const form = page.getByRole('dialog', { name: 'Gmail OAuth 客户端' });
  await form.getByLabel('client_id').fill(clientId);
  await form.getByRole('button', { name: '保存' }).click();
  await form.waitFor({ state: 'detached' });
  // Saved: the card now offers to change the client and names it, masked.
  await gmail.getByRole('button', { name: '修改' }).waitFor();
  assert.ok((await gmail.textContent()).includes(`自建客户端：${clientId.slice(0, 6)}…${clientId.slice(-8)}`));
  assert.equal(await gmail.getByTestId('oauth-config-hint').count(), 0);
  assert.equal(await gmail.getByTestId('oauth-redirect-uri').textContent(), `http://localhost:${s.velmo.port}/oauth/callback`);

  // The sign-in, offered by the add-account form for the provider's domain:
  // the provider's window returns to the callback, the dialog follows the flow.
  assert.equal(await signIn.isDisabled(), false);
  provider.issueFor(user.email);
  await page.getByRole('button', { name: '添加账号' }).click();
  const add = page.getByRole('dialog', { name: '添加邮箱账号' });
  await add.getByLabel('邮箱地址').fill(user.email.toUpperCase());
  await add.getByTestId('oauth-offer').getByRole('button', { name: '使用 Google 账号授权' }).click();
  const dialog = page.getByRole('dialog', { name: '使用 Google 账号授权' });
  assert.equal(await dialog.getByLabel('邮箱地址').inputValue(), user.email.toUpperCase());
  const popupOpened = page.waitForEvent('popup');
  await dialog.getByRole('button', { name: '前往授权' }).click();
  const popup = await popupOpened;
  await dialog.getByTestId('oauth-result').getByText(`${user.email} 已接入 Velmo`).waitFor();
  // The result page closes itself, since this page opened it.
  if (!popup.isClosed()) await popup.waitForEvent('close', { timeout: 15000 });

  const [auth] = provider.authorizations;
  assert.equal(auth.client_id, clientId);
  assert.equal(auth.code_challenge_method, 'S256');
  assert.equal(auth.redirect_uri, `http://localhost:${s.velmo.port}/oauth/callback`);
  assert.equal(provider.exchanges.length, 1, 'one code exchange');

  // The account exists without a password and syncs with XOAUTH2.
  await dialog.getByRole('button', { name: '完成' }).click();
  await add.getByRole('button', { name: '关闭' }).click();
  const { accounts } = await s.api('/api/accounts');
  const account = accounts.find((a) => a.email === user.email);
  assert.ok(account, 'the account was added');
  assert.equal(account.auth_type, 'oauth2');
  await waitSynced(s, account.id);
  const { items } = await s.api(`/api/emails?account_id=${account.id}`);
  assert.ok(items.some((m) => m.subject === `Waiting ${tok}`), 'the INBOX message was synced');
  await page.getByRole('button', { name: '关闭设置' }).click();
  await page.getByTestId('message-row').filter({ hasText: `Waiting ${tok}` }).waitFor();

  // A send through the one sending path, authenticated with XOAUTH2 at the sink.
  const { draft } = await s.api('/api/user-drafts', {
    method: 'POST',
    body: { account_id: account.id, to_addrs: 'bob@velmo.test', subject: `Sent ${tok}`, body_html: '<p>over XOAUTH2</p>' },
  });
  await s.api(`/api/user-drafts/${draft.id}/send`, { method: 'POST' });
  const sinkDir = join(env.dir, 'smtp', 'out');
  // The sink writes each message (.eml) beside its envelope and login (.json).
  const meta = await waitFor(
    () => {
      if (!existsSync(sinkDir)) return null;
      const f = readdirSync(sinkDir).find(
        (n) => n.endsWith('.eml') && existsSync(join(sinkDir, n.replace(/\.eml$/, '.json'))) && readFileSync(join(sinkDir, n), 'latin1').includes(`Sent ${tok}`),
      );
      return f ? readFileSync(join(sinkDir, f.replace(/\.eml$/, '.json')), 'utf8') : null;
    },
    { what: 'the message at the SMTP sink' },
  );
  assert.match(meta, new RegExp(`"auth_user": "${user.email.replace(/[.+]/g, '\\$&')}"`));

  s.assertClean();
  console.log('ok: oauth_signin: client configured, sign-in through the callback, XOAUTH2 sync and send');
} finally {
  await s.close();
  await provider.close();
  rmSync(dataDir, { recursive: true, force: true });
}
