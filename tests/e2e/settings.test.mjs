// Settings in Chromium against the real binary: general settings saved from
// the page survive a reload (and a rejected value is explained, not saved),
// turning keyboard shortcuts off really turns them off, and an AI profile is
// created, edited and deleted (no model endpoint needed for that).
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('settings');
const tok = uniqueToken('st');
const user = newUser('settings');
const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject: `Hello ${tok}`, text: 'hi' }));
await imap.close();

const s = await openSession({ env });
const { page } = s;
const general = () => page.getByTestId('general-settings');
const openSettings = async (tab) => {
  await page.goto(`${s.velmo.url}/#/settings/${tab}`);
  await page.getByTestId(tab === 'ai' ? 'ai-settings' : 'general-settings').waitFor();
};

try {
  await addAccount(s, env, user);
  await openSettings('general');

  // Saved from the page, kept across a reload, visible through the API.
  await general().getByLabel('界面字号').selectOption('compact');
  await general().getByRole('switch', { name: '键盘快捷键' }).click();
  const poll = general().getByLabel('自动收信间隔（分钟）');
  await poll.fill('7');
  await poll.press('Enter');
  await waitFor(async () => {
    const st = await s.api('/api/settings');
    return st.ui_font === 'compact' && st.shortcuts_enabled === false && st.poll_interval_minutes === 7;
  }, { what: 'the settings saved' });
  await page.reload();
  await general().waitFor();
  assert.equal(await general().getByLabel('界面字号').inputValue(), 'compact');
  assert.equal(await general().getByRole('switch', { name: '键盘快捷键' }).getAttribute('aria-checked'), 'false');
  assert.equal(await poll.inputValue(), '7');

  // A value the service refuses is explained beside the field and not saved
  // (the browser itself logs the refused request).
  s.allow.push(/status of 422 .*\/api\/settings$/);
  await poll.fill('0');
  await poll.press('Enter');
  await general().locator('input[aria-label="自动收信间隔（分钟）"][aria-invalid=true]').waitFor();
  assert.equal((await s.api('/api/settings')).poll_interval_minutes, 7);

  // With shortcuts off, "?" does nothing in the mail view; back on, it opens the help.
  await page.getByRole('button', { name: '关闭设置' }).click();
  await page.getByTestId('message-row').first().waitFor();
  await page.keyboard.press('?');
  await page.getByTestId('message-row').first().click();
  assert.equal(await page.getByRole('dialog', { name: '键盘快捷键' }).count(), 0);
  await openSettings('general');
  await general().getByRole('switch', { name: '键盘快捷键' }).click();
  await waitFor(async () => (await s.api('/api/settings')).shortcuts_enabled === true, { what: 'shortcuts back on' });
  await page.getByRole('button', { name: '关闭设置' }).click();
  await page.getByTestId('message-row').first().click();
  await page.keyboard.press('?');
  await page.getByRole('dialog', { name: '键盘快捷键' }).waitFor();
  await page.keyboard.press('Escape');

  // An AI profile: create, edit, keep across a reload, delete.
  await openSettings('ai');
  await page.getByRole('button', { name: '新建配置' }).click();
  let dialog = page.getByRole('dialog', { name: '新建 AI 配置' });
  await dialog.getByLabel('名称').fill(`Local ${tok}`);
  await dialog.getByLabel('Base URL').fill('http://127.0.0.1:9/v1');
  await dialog.getByLabel('模型').fill('test-model');
  await dialog.getByRole('button', { name: '保存' }).click();
  const profile = page.getByTestId('ai-profile').filter({ hasText: `Local ${tok}` });
  await profile.waitFor();
  assert.match(await profile.textContent(), /test-model/);
  await profile.getByRole('button', { name: '编辑' }).click();
  dialog = page.getByRole('dialog', { name: `编辑「Local ${tok}」` });
  await dialog.getByLabel('名称').fill(`Renamed ${tok}`);
  await dialog.getByRole('button', { name: '保存' }).click();
  await page.getByTestId('ai-profile').filter({ hasText: `Renamed ${tok}` }).waitFor();
  await page.reload();
  const renamed = page.getByTestId('ai-profile').filter({ hasText: `Renamed ${tok}` });
  await renamed.waitFor();
  const { profiles } = await s.api('/api/ai/profiles');
  assert.deepEqual(profiles.map((p) => [p.name, p.model, p.base_url]), [[`Renamed ${tok}`, 'test-model', 'http://127.0.0.1:9/v1']]);
  await renamed.getByRole('button', { name: '删除' }).click();
  await page.getByRole('dialog', { name: '删除 AI 配置' }).getByRole('button', { name: '删除', exact: true }).click();
  await renamed.waitFor({ state: 'detached' });
  assert.equal((await s.api('/api/ai/profiles')).profiles.length, 0);

  s.assertClean();
  console.log('ok: settings: general settings persist, shortcuts switch, AI profile create/edit/delete');
} finally {
  await s.close();
}
