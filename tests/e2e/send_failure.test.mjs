// A send the server refuses, in the browser against the real servers: the
// account's SMTP login is wrong, so the submission server answers 535. The
// user reads why in Chinese (what to check, then the server's own words); the
// reason stays on the draft in the workbench, with a way to the account
// settings, long after the toast has gone, and the draft is marked 发送失败
// under 编辑中 and when it is opened again.
import assert from 'node:assert/strict';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('send_failure');
const tok = uniqueToken('sf');
const user = newUser('sendfail');

const s = await openSession({ env });
const { page } = s;
// The refused send is the point of the test.
s.allow.push(/status of 5\d\d .*\/api\/user-drafts\/\d+\/send$/, /status of 4\d\d .*\/api\/user-drafts\/\d+\/send$/);
try {
  const account = await addAccount(s, env, user);
  // The IMAP login stays right (the change is tested against it); only the
  // submission server sees a user that the password is not for.
  await s.api(`/api/accounts/${account.id}`, { method: 'PATCH', body: { smtp_username: `nobody-${tok}@velmo.test` } });
  await page.reload();

  const workbench = page.getByTestId('workbench');
  const banner = page.getByTestId('send-error-banner');
  await page.getByTestId('compose-button').click();
  await workbench.waitFor();
  await waitFor(() => /#\/compose\/\d+/.test(page.url()), { what: 'the new draft in the address' });
  const id = Number(/#\/compose\/(\d+)/.exec(page.url())[1]);
  await page.getByRole('combobox', { name: '收件人' }).fill(`friend-${tok}@velmo.test,`);
  await page.getByTestId('address-chip').filter({ hasText: `friend-${tok}@velmo.test` }).waitFor();
  const subject = `Refused ${tok}`;
  await page.getByPlaceholder('邮件主题').fill(subject);
  await page.getByTestId('compose-body').click();
  await page.keyboard.type('This one will not get through.');
  await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  await page.getByRole('button', { name: /^发送/ }).click();
  // A warning from the precheck (a recipient never written to) is not what is tested here.
  const check = page.getByRole('dialog', { name: '发送前检查' });
  await Promise.race([check.waitFor(), banner.waitFor()]);
  if (await check.isVisible()) await check.getByRole('button', { name: '仍然发送' }).click();

  // Said once, in Chinese, with what to check and the server's answer.
  const toast = page.getByRole('alert').filter({ hasText: '发送失败：发信服务器拒绝登录' }).and(page.locator(':not([data-testid=send-error-banner])'));
  await toast.waitFor();
  await banner.waitFor();
  const text = await banner.innerText();
  assert.match(text, /^发送失败：发信服务器拒绝登录：请检查 SMTP 用户名与密码/);
  assert.match(text, /授权码/);
  assert.match(text, /服务器返回：.*535/s);
  assert.equal(text.split('发送失败').length, 2, 'the failure is said once');
  const stored = (await s.api(`/api/user-drafts/${id}`)).draft;
  assert.equal(stored.status, 'editing');
  assert.equal(stored.send_error.split('\n')[0], text.split('\n')[0]);

  // The toast goes after a few seconds; the reason on the draft does not.
  await toast.waitFor({ state: 'detached', timeout: 15000 });
  assert.ok(await banner.isVisible(), 'the reason stays in the workbench');
  assert.ok(await workbench.isVisible(), 'the workbench stays open on the draft');

  // Under 编辑中 the draft carries the mark, the reason in its title.
  await page.getByRole('button', { name: '草稿与待审' }).click();
  await page.getByRole('region', { name: '草稿与待审' }).waitFor();
  await page.getByRole('button', { name: '编辑中', exact: true }).click();
  const row = page.getByTestId('draft-row').filter({ hasText: subject });
  const mark = row.getByTestId('draft-send-failed');
  await mark.waitFor();
  assert.equal(await mark.innerText(), '发送失败');
  assert.match(await mark.getAttribute('title'), /^发送失败：发信服务器拒绝登录/);

  // Opened again (a new page, the reason read from the service), the banner is
  // back, and its link leads to the accounts settings.
  await page.reload();
  await page.getByTestId('draft-row').filter({ hasText: subject }).getByRole('button', { name: '打开' }).click();
  await banner.filter({ hasText: '发信服务器拒绝登录' }).waitFor();
  await banner.getByRole('link', { name: '检查账号设置' }).click();
  await waitFor(() => page.url().endsWith('#/settings/accounts'), { what: 'the accounts settings in the address' });
  await page.getByTestId('account-card').filter({ hasText: user.email }).waitFor();
  await workbench.waitFor({ state: 'detached' });

  s.assertClean();
  console.log('send_failure: ok');
} finally {
  await s.close();
}
