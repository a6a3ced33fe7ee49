// A first session in Chromium against the real binary and the test Dovecot:
// add the account through the welcome screen, see the mail arrive (first sync,
// then a message delivered later), search, read a message whose remote image
// is blocked ("显示图片" for one viewing, then trusting the sender), star,
// archive, move and delete, each checked on the server, and change a setting
// that survives a reload. The page must log no error on the way.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('first_session');
const tok = uniqueToken('fs');
const user = newUser('first');
const TRACKER = `http://tracker.velmo-e2e.example/pixel.png?${tok}`;
const S = {
  report: `周报 ${tok}`,
  news: `Newsletter ${tok}`,
  invoice: `Invoice ${tok}`,
  lunch: `Lunch plans ${tok}`,
  search: `Findme xylophone${tok}`,
  later: `新邮件到达 ${tok}`,
};

// The mailbox before the account exists: five messages an hour apart and a folder of the user's.
const imap = await Imap.connect(env, user);
const hour = 3600_000;
const now = Date.now();
await imap.create('Projects');
await imap.appendAll('INBOX', [
  message({ subject: S.search, from: 'Search <s@velmo.test>', date: new Date(now - 5 * hour), text: 'needle body' }),
  message({ subject: S.lunch, from: 'Lin <lin@velmo.test>', date: new Date(now - 4 * hour), text: '中午吃什么？' }),
  message({ subject: S.invoice, from: 'Billing <bill@velmo.test>', date: new Date(now - 3 * hour), text: 'Amount due' }),
  message({
    subject: S.news,
    from: 'News <news@promo.velmo.test>',
    date: new Date(now - 2 * hour),
    html: `<p>Hello reader</p><img src="${TRACKER}" width="1" height="1" alt="">`,
  }),
  message({ subject: S.report, from: '老王 <wang@velmo.test>', date: new Date(now - hour), text: '本周进展顺利。' }),
]);

const s = await openSession({ env });
const { page } = s;
// The tracker is refused by the dead-end proxy: the browser reports that load.
s.allow.push(/tracker\.velmo-e2e\.example/);
const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });
// Opens a message from the list and waits until the reading pane shows it.
const open = async (subject) => {
  await row(subject).click();
  await page.getByTestId('reading-subject').filter({ hasText: subject }).waitFor();
};
const trackerHits = () => s.proxy.requests.filter((r) => r.includes('tracker.velmo-e2e.example')).length;
const onServer = async (folder, subject) => (await imap.search(folder, subject)).length;

try {
  await page.goto(s.velmo.url);
  await page.getByRole('heading', { name: '欢迎使用 Velmo' }).waitFor();

  // An address at an IP is not probed: the manual server fields open instead.
  const probes = [];
  page.on('request', (r) => r.url().includes('/api/accounts/probe') && probes.push(r.url()));
  const email = page.getByLabel('邮箱地址');
  await email.fill('someone@127.0.0.1');
  await page.getByTestId('server-fields').waitFor();
  assert.equal(probes.length, 0, 'an IP address was probed');

  // The real address is a host name and is probed; nothing is found there.
  const probed = page.waitForResponse((r) => r.url().includes('/api/accounts/probe'), { timeout: 60000 });
  await email.fill(user.email);
  assert.equal((await (await probed).json()).found, false);
  await page.getByTestId('server-fields').waitFor();
  await page.getByLabel('密码或授权码').fill(user.password);
  await page.getByLabel('IMAP 服务器').fill('localhost');
  await page.getByLabel('IMAP 端口').fill(String(env.imapsPort));
  await page.getByLabel('SMTP 服务器').fill('localhost');
  await page.getByLabel('SMTP 端口').fill(String(env.submissionPort));
  await page.getByRole('button', { name: '测试连接' }).click();
  const result = page.getByTestId('account-test-result');
  await result.waitFor();
  assert.match(await result.getAttribute('class'), /emerald/, await result.textContent());
  await page.getByRole('button', { name: '添加账号' }).click();

  // The first sync fills the list, newest first.
  await waitFor(async () => (await page.getByTestId('message-row').count()) === 5, { what: 'the five seeded messages' });
  const texts = await page.getByTestId('message-row').allTextContents();
  assert.ok(texts.findIndex((t) => t.includes(S.report)) < texts.findIndex((t) => t.includes(S.search)), 'the list is not newest first');

  // Mail delivered later arrives with "立即同步".
  await imap.append('INBOX', message({ subject: S.later, from: 'Late <late@velmo.test>', text: '刚到' }));
  await page.getByRole('button', { name: '立即同步' }).first().click();
  await row(S.later).waitFor({ timeout: 60000 });

  // Search from the keyboard: "/" focuses the box, typing filters, Escape clears.
  await page.getByTestId('message-list').click({ position: { x: 5, y: 5 }, force: true });
  await page.keyboard.press('Escape');
  await page.keyboard.press('/');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), '搜索邮件');
  await page.keyboard.type(`xylophone${tok}`);
  await waitFor(async () => (await page.getByTestId('message-row').count()) === 1 && (await row(S.search).count()) === 1, { what: 'the search hit alone' });
  assert.match(await page.getByTestId('list-title').textContent(), /搜索/);
  await page.keyboard.press('Escape');
  await waitFor(async () => (await page.getByTestId('message-row').count()) === 6, { what: 'the full list back' });

  // The newsletter's remote image is blocked until asked for, for that viewing only.
  const bar = page.getByTestId('blocked-images-bar');
  await row(S.news).click();
  await bar.waitFor();
  assert.equal(trackerHits(), 0, 'the tracker was fetched while blocked');
  await page.getByRole('button', { name: '显示图片' }).click();
  await bar.waitFor({ state: 'detached' });
  await waitFor(() => trackerHits() > 0, { what: 'the image request once shown' });
  const hitsShown = trackerHits();
  await open(S.report);
  await open(S.news);
  await bar.waitFor();
  assert.equal(trackerHits(), hitsShown, 'reopening the message loaded the image again');
  // Trusting the sender lets its images through from now on.
  await page.getByRole('button', { name: '始终信任此发件人' }).click();
  await bar.waitFor({ state: 'detached' });
  await open(S.report);
  await open(S.news);
  assert.equal(await bar.count(), 0, 'a trusted sender is still blocked');

  // Star with "s", then archive with "e": both reach the server.
  await open(S.report);
  await page.keyboard.press('s');
  await page.getByRole('button', { name: '取消星标 (s)' }).waitFor();
  await waitFor(async () => (await imap.flags('INBOX', S.report))?.includes('\\Flagged'), { what: '\\Flagged on the server' });
  await page.keyboard.press('e');
  await row(S.report).waitFor({ state: 'detached' });
  await waitFor(async () => (await onServer('INBOX', S.report)) === 0 && (await onServer('Archive', S.report)) === 1, {
    what: 'the archived message in the server\'s Archive folder',
  });

  // Move through the dialog into the user's folder.
  await open(S.invoice);
  await page.getByRole('button', { name: '移动到…' }).click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('option', { name: 'Projects' }).click();
  await dialog.getByRole('button', { name: '移动', exact: true }).click();
  await row(S.invoice).waitFor({ state: 'detached' });
  await waitFor(async () => (await onServer('INBOX', S.invoice)) === 0 && (await onServer('Projects', S.invoice)) === 1, {
    what: 'the moved message in Projects on the server',
  });

  // Delete with "#".
  await open(S.lunch);
  await page.keyboard.press('#');
  await row(S.lunch).waitFor({ state: 'detached' });
  await waitFor(async () => (await onServer('INBOX', S.lunch)) === 0 && (await onServer('Trash', S.lunch)) === 1, {
    what: 'the deleted message in Trash on the server',
  });

  // A setting changed in the UI is there after a reload.
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByLabel('正文字号').selectOption('large');
  await waitFor(async () => (await s.api('/api/settings')).body_font === 'large', { what: 'the setting saved' });
  await page.reload();
  await page.getByLabel('正文字号').waitFor();
  assert.equal(await page.getByLabel('正文字号').inputValue(), 'large');

  s.assertClean();
  console.log('ok: first session: account added, mail synced, searched, read, starred, archived, moved, deleted, setting kept');
} finally {
  await imap.close();
  await s.close();
}
