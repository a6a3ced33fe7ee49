// Triage from the keyboard against a real mailbox: archiving the open
// message opens the next one; z undoes the last action on the server after
// its toast is gone; g s goes to Sent; r opens a reply; Ctrl+K finds a
// folder and a message and opens them. The open message prints alone, its
// source shows as text, it downloads as .eml, and in the dark theme its body
// keeps a white page. 退订 asks before sending the list's mail, and opens a
// list's https page in a new tab without an opener.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Imap, message } from './lib/imap.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('triage');
const tok = uniqueToken('tr');
const user = newUser('triage');
const subj = (i) => `Triage ${i} ${tok}`;

const imap = await Imap.connect(env, user);
await imap.create('Clients');
await imap.append('Clients', message({ subject: `Quarterly zebra${tok}`, date: new Date(Date.now() - 86400_000), text: 'the report' }));
// Two list mails in a folder of their own: one to leave by mail, one only by its web page.
await imap.create('Lists');
const listMail = (subject, header) => message({ subject, from: 'News <news@velmo.test>', text: 'news', headers: [`List-Unsubscribe: ${header}`] });
await imap.append('Lists', listMail(`Weekly ${tok}`, '<mailto:leave@velmo.test?subject=unsubscribe>, <https://lists.velmo.test/u?a=1>'));
await imap.append('Lists', listMail(`Digest ${tok}`, '<https://lists.velmo.test/u?b=2>'));
const now = Date.now();
// Message 1 is HTML and carries markup in a header, which its source must show as text.
const probe = '<img src=x id="probe-img">';
await imap.appendAll(
  'INBOX',
  [0, 1, 2, 3].map((i) =>
    message({
      subject: subj(i),
      from: `Peer ${i} <p${i}@velmo.test>`,
      date: new Date(now - i * 60_000),
      ...(i === 1 ? { html: '<p>body 1</p>', headers: [`X-Probe: ${probe}`] } : { text: `body ${i}` }),
    }),
  ),
);

const s = await openSession({ env });
const { page } = s;
const palette = page.getByRole('dialog', { name: '命令面板' });
const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });
const subject = () => page.getByTestId('reading-subject');
const title = () => page.getByTestId('list-title');
const onServer = async (folder, text) => (await imap.search(folder, text)).length > 0;

try {
  const account = await addAccount(s, env, user);
  await waitFor(async () => (await s.api(`/api/emails?account_id=${account.id}&folder=INBOX&limit=1`)).total === 4, { what: 'the first sync' });
  await page.goto(s.velmo.url);
  await page.getByRole('tree').getByRole('treeitem', { name: '收件箱', exact: true }).locator('[data-testid=folder-item]').first().click();

  // Archive the open message: the one below it opens in its place.
  await row(subj(0)).click();
  await subject().filter({ hasText: subj(0) }).waitFor();
  await page.keyboard.press('e');
  await subject().filter({ hasText: subj(1) }).waitFor();
  await waitFor(async () => !(await onServer('INBOX', subj(0))), { what: 'the archive on the server' });

  // z, once the toast and its 撤销 are gone, still undoes it on the server.
  await page.getByRole('button', { name: '撤销' }).waitFor({ state: 'detached', timeout: 10000 });
  await page.keyboard.press('z');
  await waitFor(async () => onServer('INBOX', subj(0)), { what: 'the archive undone on the server' });
  await row(subj(0)).waitFor();

  // r answers the open message in the workbench.
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('r');
  await waitFor(async () => (await page.getByPlaceholder('邮件主题').inputValue().catch(() => '')) === `Re: ${subj(1)}`, { what: 'the reply in the workbench' });
  await page.goBack();
  await row(subj(1)).waitFor();

  // The open message prints alone; its source is text; it downloads as .eml.
  await subject().filter({ hasText: subj(1) }).waitFor();
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.getByRole('tree').isVisible(), false, 'the folders print');
  assert.equal(await page.getByRole('button', { name: '下载 .eml' }).isVisible(), false, 'the toolbar prints');
  assert.equal(await subject().isVisible(), true);
  await page.emulateMedia({ media: null });
  await page.getByRole('button', { name: '查看原文' }).click();
  const source = page.getByTestId('message-source');
  await source.filter({ hasText: 'X-Probe' }).waitFor();
  assert.ok((await source.textContent()).includes(probe));
  assert.equal(await page.locator('#probe-img').count(), 0, 'the source became markup');
  await page.keyboard.press('Escape');
  await source.waitFor({ state: 'detached' });
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByRole('button', { name: '下载 .eml' }).click()]);
  assert.equal(download.suggestedFilename(), `${subj(1)}.eml`);
  assert.match(readFileSync(await download.path(), 'utf8'), /^X-Probe: <img/m);

  // Dark theme from the system: dark panes, the mail's own page still white.
  await page.emulateMedia({ colorScheme: 'dark' });
  const paneBg = await page.getByTestId('reading-pane').evaluate((el) => getComputedStyle(el).backgroundColor);
  assert.equal(paneBg, 'rgb(24, 29, 39)');
  const frame = await page.getByTestId('message-body').elementHandle().then((h) => h.contentFrame());
  assert.equal(await frame.evaluate(() => getComputedStyle(document.documentElement).backgroundColor), 'rgb(255, 255, 255)');
  await page.emulateMedia({ colorScheme: 'light' });

  // 退订: by mail only after a confirmation; by the web page, opened in a new tab on the click.
  await page.keyboard.press('Control+k');
  await palette.getByRole('combobox').fill('lists');
  await palette.getByRole('option', { name: 'Lists' }).waitFor();
  await page.keyboard.press('Enter');
  await row(`Weekly ${tok}`).click({ timeout: 60000 });
  await page.getByTestId('unsubscribe').click();
  // Asked first: cancelled, nothing is done.
  const ask = page.getByRole('dialog', { name: '退订此邮件列表？' });
  await ask.getByText('发送一封退订邮件').waitFor();
  await ask.getByRole('button', { name: '取消' }).click();
  await ask.waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('unsubscribe').textContent(), '退订');
  await row(`Digest ${tok}`).click();
  await subject().filter({ hasText: `Digest ${tok}` }).waitFor();
  // The list's page, answered here (the browser reaches nothing else, nor the tab's icon).
  s.allow.push(/lists\.velmo\.test\/favicon\.ico/);
  await page.context().route('https://lists.velmo.test/**', (r) => r.fulfill({ contentType: 'text/html', body: '<p>unsubscribed</p>' }));
  const [tab] = await Promise.all([page.context().waitForEvent('page'), page.getByTestId('unsubscribe').click()]);
  await tab.waitForURL('https://lists.velmo.test/u?b=2');
  assert.equal(await tab.evaluate(() => window.opener), null);
  await tab.close();

  // g then s: the Sent folder.
  await page.keyboard.press('g');
  await page.keyboard.press('s');
  await title().filter({ hasText: '已发送' }).waitFor();

  // Ctrl+K finds a folder by name, then a message by its text, as typed.
  await page.keyboard.press('Control+k');
  await palette.getByRole('combobox').fill('clie');
  await palette.getByRole('option', { name: 'Clients' }).waitFor();
  await page.keyboard.press('Enter');
  await title().filter({ hasText: 'Clients' }).waitFor();
  await row(`Quarterly zebra${tok}`).waitFor({ timeout: 60000 });
  await page.keyboard.press('g');
  await page.keyboard.press('i');
  await title().filter({ hasText: '收件箱' }).waitFor();
  await page.keyboard.press('Control+k');
  await palette.getByRole('combobox').fill(`zebra${tok}`);
  const hit = palette.getByRole('option', { name: new RegExp(`Quarterly zebra${tok}`) });
  await hit.waitFor();
  for (let i = 0; i < 10 && (await hit.getAttribute('aria-selected')) !== 'true'; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await palette.waitFor({ state: 'detached' });
  await subject().filter({ hasText: `Quarterly zebra${tok}` }).waitFor();

  s.assertClean();
  console.log('ok: triage: archive opens the next message, z undoes after the toast on the server, r, print, source, .eml, dark, 退订 asked before mail, page opened, g s, g i, Ctrl+K folder and message');
} finally {
  await imap.close();
  await s.close();
}
