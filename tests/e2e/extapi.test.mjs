// The external API's keys in Chromium against the real binary: the API is
// switched on and a key created from the settings page, shown once and copied;
// a script's request with that key is answered and shows in the call log;
// clearing its daily limit of one call lets the next call through; a reset
// makes the old text useless at once; after the key is revoked from the
// page the request is refused, and deleting it leaves the log naming it
// 「（已删）」.
import assert from 'node:assert/strict';
import { openSession, waitFor } from './lib/session.mjs';
import { uniqueToken } from './lib/testenv.mjs';

const tok = uniqueToken('ek');
const name = `Script ${tok}`;
const s = await openSession();
const { page } = s;
await s.browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: s.velmo.url });
// A script of the user's, as curl would send it: no cookie, only the key.
const call = (key) => fetch(`${s.velmo.url}/api/ext/v1/accounts`, { headers: key ? { 'X-Api-Key': key } : {} });
const KEY_SHAPE = /^velmo_[A-Za-z0-9_-]{32}$/;

// The text of the key in the show-once dialog, after checking that the copy
// button put exactly that on the clipboard; the dialog is then closed.
async function takeShownKey() {
  const once = page.getByRole('dialog', { name: '请保存新的 API Key' });
  const key = await once.getByTestId('new-api-key').inputValue();
  assert.match(key, KEY_SHAPE);
  await once.getByRole('button', { name: '复制' }).click();
  await once.getByRole('button', { name: '已复制' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), key);
  await once.getByRole('button', { name: '我已保存' }).click();
  await once.waitFor({ state: 'detached' });
  // Shown once: neither the listing nor the page's storage keeps it.
  assert.ok(!JSON.stringify(await s.api('/api/extkeys')).includes(key));
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(key), 'the key text was stored in the browser');
  return key;
}

try {
  await page.goto(`${s.velmo.url}/#/settings/api`);
  const settings = page.getByTestId('extapi-settings');
  // Off by default: a valid-looking request is refused before any key check.
  assert.equal((await call('velmo_' + 'x'.repeat(32))).status, 403);
  await settings.getByRole('switch', { name: '启用对外 API' }).click();
  await waitFor(async () => (await s.api('/api/extkeys')).enabled, { what: 'the API switched on' });

  await settings.getByRole('button', { name: '新建 Key' }).click();
  const form = page.getByRole('dialog', { name: '新建 API Key' });
  await form.getByLabel('名称').fill(name);
  await form.getByLabel('每日调用上限').fill('1');
  await form.getByRole('button', { name: '创建' }).click();
  const first = await takeShownKey();

  const ok = await call(first);
  assert.equal(ok.status, 200, await ok.text());
  await settings.getByRole('button', { name: '刷新' }).click();
  const calls = settings.getByTestId('ext-call').filter({ hasText: '/api/ext/v1/accounts' });
  await calls.filter({ hasText: name }).filter({ hasText: '200' }).first().waitFor();
  assert.equal((await call(first)).status, 429, 'the daily limit of one call');

  // Cleared in the form, the limit is gone (not merely left as it was).
  const row = settings.getByTestId('ext-key').filter({ hasText: name });
  await row.getByRole('button', { name: '编辑' }).click();
  const edit = page.getByRole('dialog', { name: '编辑 API Key' });
  await edit.getByLabel('每日调用上限').fill('');
  await edit.getByRole('button', { name: '保存' }).click();
  await row.filter({ hasText: '每日不限' }).waitFor();
  assert.equal((await call(first)).status, 200);

  // A reset answers a new text and the old one stops working at once.
  await row.getByRole('button', { name: '重置' }).click();
  await page.getByRole('dialog', { name: '重置 Key' }).getByRole('button', { name: '重置' }).click();
  const second = await takeShownKey();
  assert.notEqual(second, first);
  assert.equal((await call(first)).status, 401);
  assert.equal((await call(second)).status, 200);

  await row.getByRole('button', { name: '吊销' }).click();
  await page.getByRole('dialog', { name: '吊销 Key' }).getByRole('button', { name: '吊销' }).click();
  await settings.locator('[data-testid=ext-key][data-revoked=true]').filter({ hasText: name }).waitFor();
  assert.equal((await call(second)).status, 401);

  // Deleting the revoked key removes its row; its calls stay in the log.
  await row.getByRole('button', { name: '删除' }).click();
  await page.getByRole('dialog', { name: '删除 Key' }).getByRole('button', { name: '删除' }).click();
  await row.waitFor({ state: 'detached' });
  await calls.filter({ hasText: '（已删）' }).filter({ hasText: '200' }).first().waitFor();

  s.assertClean();
  console.log('ok: extapi: key created, shown once and copied, used by a script, reset, revoked and refused, deleted');
} finally {
  await s.close();
}
