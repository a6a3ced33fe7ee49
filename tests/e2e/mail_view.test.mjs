// The mail view as a daily user works it, against a real mailbox: actions
// that show at once and can be undone (checked on the server both ways), a
// refused move that puts the row back, the reading pane's layout (attachments
// in the page flow, quoted text folded, the pane emptied when the list
// changes), the unread cue, decoded snippets, j/k opening messages, the mixed
// select-all box, the move dialog's filter, drag to a folder, junk, "全部标为
// 已读", search hits naming their folder, the notification popover closing on
// Escape, and adding an account with a wrong password logging no error.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('mail_view');
const tok = uniqueToken('mv');
const user = newUser('mailview');
const subj = (i) => `Row ${String(i).padStart(2, '0')} ${tok}`;
const ROWS = 14;
const gone = `Gone${tok}`;

// A long HTML message with an attachment, as multipart/mixed.
function longWithAttachment(subject, date) {
  const html = `<html><body>${Array.from({ length: 120 }, (_, i) => `<p>Paragraph ${i} of a long report.</p>`).join('')}<p id="end">The end.</p></body></html>`;
  const b64 = (s) => Buffer.from(s, 'utf8').toString('base64').replace(/.{76}/g, '$&\r\n');
  return [
    'From: Reporter <reporter@velmo.test>',
    'To: me@velmo.test',
    `Subject: ${subject}`,
    `Date: ${date.toUTCString().replace('GMT', '+0000')}`,
    `Message-ID: <long.${tok}@velmo.test>`,
    'MIME-Version: 1.0',
    'Content-Type: multipart/mixed; boundary="b1"',
    '',
    '--b1',
    'Content-Type: text/html; charset=utf-8',
    'Content-Transfer-Encoding: base64',
    '',
    b64(html),
    '--b1',
    'Content-Type: application/pdf; name="report.pdf"',
    'Content-Disposition: attachment; filename="report.pdf"',
    'Content-Transfer-Encoding: base64',
    '',
    b64('%PDF-1.4 not really'),
    '--b1--',
    '',
  ].join('\r\n');
}

const imap = await Imap.connect(env, user);
await imap.create('Clients');
await imap.create(gone);
await imap.create('Later');
await imap.append('Later', message({ subject: `Later note ${tok}`, text: `the zebra${tok} passage is here` }));
const now = Date.now();
const old = new Date(now - 3 * 86400_000);
await imap.appendAll(
  'INBOX',
  Array.from({ length: ROWS }, (_, i) => message({ subject: subj(i), from: `Peer ${i} <p${i}@velmo.test>`, date: new Date(now - (ROWS - i) * 60_000), text: `body of row ${i}` })),
);
const quoteLines = Array.from({ length: 8 }, (_, i) => `> quoted line ${i}`);
await imap.append('INBOX', message({ subject: `Quoted ${tok}`, date: old, text: ['My answer is yes.', '', 'On Monday Ann wrote:', ...quoteLines, '>> deeper quote', '', 'Bye'].join('\n') }));
await imap.append('INBOX', message({ subject: `Entity ${tok}`, date: old, text: 'Hello&nbsp;there &amp; welcome' }));
await imap.append('INBOX', longWithAttachment(`Long ${tok}`, old));
await imap.append('Clients', message({ subject: `Client note ${tok}`, date: old, text: 'an older client message' }));

const s = await openSession({ env, viewport: { width: 1440, height: 900 } });
const { page } = s;
const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });
const tree = page.getByRole('tree');
const folderItem = (label) => tree.getByRole('treeitem', { name: label, exact: true });
const openFolder = async (label) => {
  await folderItem(label).locator('[data-testid=folder-item]').first().click();
  await page.getByTestId('list-title').filter({ hasText: label }).waitFor();
};
const undo = () => page.getByRole('button', { name: '撤销' }).click();
const onServer = async (folder, subject) => (await imap.search(folder, subject)).length > 0;
// The move into a folder deleted behind the service's back is refused on purpose.
s.allow.push(/status of 502/);

try {
  const account = await addAccount(s, env, user);
  await waitFor(async () => (await s.api(`/api/emails?account_id=${account.id}&folder=INBOX&limit=1`)).total === ROWS + 3, { what: 'the first sync' });
  await page.goto(s.velmo.url);
  await openFolder('收件箱');
  await row(subj(ROWS - 1)).waitFor();

  // Unread shows by more than weight; snippets carry no character references.
  assert.equal(await row(subj(ROWS - 1)).getByTestId('unread-dot').count(), 1);
  const entity = await row(`Entity ${tok}`).textContent();
  assert.ok(entity.includes('Hello there & welcome') && !entity.includes('&nbsp;'), entity);

  // The attachments of a long HTML message sit in the page flow, clear of the body, also at the end.
  await row(`Long ${tok}`).click();
  const tray = page.getByTestId('attachments');
  await tray.waitFor();
  const frame = page.getByTestId('message-body');
  await waitFor(async () => (await frame.boundingBox())?.height > 1500, { what: 'the body frame at its full height' });
  const clear = async () => {
    const [a, f] = [await tray.boundingBox(), await frame.boundingBox()];
    return a && f && (a.y + a.height <= f.y + 1 || f.y + f.height <= a.y + 1);
  };
  assert.ok(await clear(), 'the attachments overlap the body');
  await page.getByTestId('reading-scroll').evaluate((el) => {
    el.scrollTop = el.scrollHeight;
  });
  assert.ok(await clear(), 'the attachments overlap the body after scrolling to the end');
  assert.equal(await tray.count(), 1);

  // Quoted text: coloured blocks, folded after the first lines.
  await row(`Quoted ${tok}`).click();
  const body = page.getByTestId('plain-body');
  await body.getByRole('button', { name: '显示引用内容' }).waitFor();
  assert.ok((await body.textContent()).includes('quoted line 0'));
  assert.ok(!(await body.textContent()).includes('quoted line 7'));
  await body.getByRole('button', { name: '显示引用内容' }).click();
  assert.ok((await body.textContent()).includes('quoted line 7'));
  assert.equal(await body.locator('[data-testid=quote-block][data-level="2"]').count(), 1);

  // j opens the next message in the pane; e archives the message shown, at
  // once (the one below opens in its place), and 撤销 brings it back on the server.
  await page.getByTestId('message-list').evaluate((el) => {
    el.scrollTop = 0;
  });
  await row(subj(ROWS - 1)).click();
  await page.getByTestId('reading-subject').filter({ hasText: subj(ROWS - 1) }).waitFor();
  await page.keyboard.press('j');
  await page.getByTestId('reading-subject').filter({ hasText: subj(ROWS - 2) }).waitFor();
  await page.keyboard.press('e');
  await row(subj(ROWS - 2)).waitFor({ state: 'detached', timeout: 1000 });
  await page.getByTestId('reading-subject').filter({ hasText: subj(ROWS - 3) }).waitFor();
  await waitFor(async () => !(await onServer('INBOX', subj(ROWS - 2))), { what: 'the archive on the server' });
  await undo();
  await waitFor(async () => onServer('INBOX', subj(ROWS - 2)), { what: 'the archive undone on the server' });
  await row(subj(ROWS - 2)).waitFor();

  // # deletes into the trash folder; 撤销 moves it back.
  await row(subj(ROWS - 3)).click();
  await page.getByTestId('reading-subject').filter({ hasText: subj(ROWS - 3) }).waitFor();
  await page.keyboard.press('#');
  await row(subj(ROWS - 3)).waitFor({ state: 'detached', timeout: 1000 });
  await waitFor(async () => onServer('Trash', subj(ROWS - 3)), { what: 'the delete on the server' });
  await undo();
  await waitFor(async () => onServer('INBOX', subj(ROWS - 3)) && !(await onServer('Trash', subj(ROWS - 3))), { what: 'the delete undone' });
  await row(subj(ROWS - 3)).waitFor();

  // A partial selection shows the mixed state; the move dialog filters as you type.
  for (const i of [0, 1, 2]) await row(subj(i)).getByRole('checkbox').click();
  assert.equal(await page.getByTestId('select-all').evaluate((el) => el.indeterminate), true);
  await page.getByTestId('batch-bar').getByRole('button', { name: '移动到…' }).click();
  const dialog = page.getByRole('dialog', { name: '移动 3 封邮件到…' });
  await dialog.getByLabel('查找文件夹').fill('clie');
  assert.deepEqual(await dialog.getByRole('option').allTextContents(), ['Clients']);
  await dialog.getByLabel('查找文件夹').press('Enter');
  await row(subj(0)).waitFor({ state: 'detached', timeout: 1000 });
  await waitFor(async () => (await imap.count('Clients')) === 4, { what: 'three moved to Clients' });
  await undo();
  await waitFor(async () => (await imap.count('Clients')) === 1 && (await onServer('INBOX', subj(0))), { what: 'the move undone' });
  await row(subj(0)).waitFor();

  // A move the server refuses puts the row back with the message.
  await imap.run(`DELETE "${gone}"`);
  await row(subj(4)).getByRole('checkbox').click();
  await page.getByTestId('batch-bar').getByRole('button', { name: '移动到…' }).click();
  await page.getByRole('dialog').getByRole('option', { name: gone }).click();
  await page.getByRole('dialog').getByRole('button', { name: '移动', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: /失败/ }).first().waitFor();
  await row(subj(4)).waitFor();
  assert.ok(await onServer('INBOX', subj(4)));

  // Junk from the batch bar; drag a row onto a folder.
  await row(subj(5)).getByRole('checkbox').click();
  await page.getByTestId('batch-bar').getByRole('button', { name: '标为垃圾邮件' }).click();
  await row(subj(5)).waitFor({ state: 'detached', timeout: 1000 });
  await waitFor(async () => onServer('Junk', subj(5)), { what: 'the message in Junk' });
  await row(subj(6)).dragTo(folderItem('Clients'));
  await row(subj(6)).waitFor({ state: 'detached', timeout: 1000 });
  await waitFor(async () => onServer('Clients', subj(6)), { what: 'the dragged message in Clients' });

  // Hover actions on a row.
  await row(subj(7)).hover();
  await row(subj(7)).getByTestId('row-actions').getByRole('button', { name: '加星标' }).click();
  await waitFor(async () => (await imap.flags('INBOX', subj(7)))?.includes('\\Flagged'), { what: 'the star on the server' });

  // 全部标为已读 from the folder menu.
  await page.getByRole('button', { name: '管理文件夹 收件箱' }).click();
  await page.getByRole('menuitem', { name: '全部标为已读' }).click();
  await waitFor(async () => (await page.locator('[data-testid=message-row][data-unread=true]').count()) === 0, { what: 'every row read' });
  await waitFor(async () => (await imap.flags('INBOX', subj(8)))?.includes('\\Seen'), { what: 'read on the server' });

  // A folder never synced before shows that it is syncing, never "这里还没有邮件", until its mail is in.
  await page.evaluate(() => {
    window.__sawEmpty = false;
    new MutationObserver(() => {
      if (document.querySelector('[data-testid=list-empty]')) window.__sawEmpty = true;
    }).observe(document.body, { childList: true, subtree: true });
  });
  await openFolder('Later');
  await row(`Later note ${tok}`).waitFor({ timeout: 60000 });
  assert.equal(await page.evaluate(() => window.__sawEmpty), false, 'the empty state showed while the folder synced');
  await openFolder('收件箱');

  // A new list empties the pane: a folder switch, then a search whose first hit stays closed.
  await row(subj(9)).click();
  await page.getByTestId('reading-subject').waitFor();
  await openFolder('Clients');
  await page.getByTestId('reading-empty').waitFor();
  await openFolder('收件箱');
  await page.getByRole('searchbox').fill(`zebra${tok}`);
  const hit = row(`Later note ${tok}`);
  await hit.waitFor();
  assert.equal(await hit.getByTestId('hit-folder').textContent(), 'Later');
  const passage = hit.getByTestId('match-passage');
  if (await passage.count()) assert.equal(await passage.locator('mark').textContent(), `zebra${tok}`);
  await page.waitForTimeout(300);
  assert.equal(await page.getByTestId('reading-empty').count(), 1, 'the first hit opened by itself');
  await page.getByRole('searchbox').fill('');
  await page.getByTestId('list-title').filter({ hasText: '收件箱' }).waitFor();

  // The notification popover closes on Escape; the new-mail notice opens its message.
  await page.getByTestId('notification-bell').click();
  await page.getByRole('dialog', { name: '通知' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog', { name: '通知' }).waitFor({ state: 'detached' });
  await page.getByTestId('reading-empty').waitFor();
  // A new-mail notice names a message (its first new one): clicking it in the panel opens that message.
  await page.getByTestId('notification-bell').click();
  const shown = await page.getByTestId('notification-item').allTextContents();
  const { items: notes } = await s.api('/api/notifications');
  let target = -1;
  let subject = '';
  for (const n of notes) {
    if (n.type !== 'new_mail' || !/^\d+$/.test(n.ref_id ?? '')) continue;
    const at = shown.findIndex((t) => t.includes(n.title) && t.includes(n.body ?? ''));
    const found = at >= 0 ? await s.api(`/api/emails/${n.ref_id}`).catch(() => null) : null;
    if (found) {
      [target, subject] = [at, found.subject];
      break;
    }
  }
  assert.ok(target >= 0, `no new-mail notice in the panel names a stored message: ${JSON.stringify(notes)}`);
  await page.getByTestId('notification-item').nth(target).locator('button').first().click();
  await page.getByRole('dialog', { name: '通知' }).waitFor({ state: 'detached' });
  await page.getByTestId('reading-subject').filter({ hasText: subject }).waitFor();

  // The sidebar's 添加账号 opens the add form; a wrong password is a failed test, not an error.
  await page.getByRole('navigation', { name: '邮箱与文件夹' }).getByRole('button', { name: '添加账号' }).click();
  const add = page.getByRole('dialog', { name: '添加邮箱账号' });
  await add.getByLabel('邮箱地址').fill(user.email);
  await add.getByLabel('密码或授权码').fill('wrong-password');
  // The form opens the server fields by itself once typing pauses on an address
  // it cannot look up; clicking the toggle before that would race it shut.
  const fields = add.getByTestId('server-fields');
  await fields.waitFor({ timeout: 5000 }).catch(async () => {
    await add.getByRole('button', { name: '手动设置服务器' }).click();
    await fields.waitFor();
  });
  await add.getByLabel('IMAP 服务器').fill('localhost');
  await add.getByLabel('IMAP 端口').fill(String(env.imapsPort));
  await add.getByLabel('SMTP 服务器').fill('localhost');
  await add.getByLabel('SMTP 端口').fill(String(env.submissionPort));
  await add.getByRole('button', { name: '添加账号' }).click();
  const result = add.getByTestId('account-test-result');
  await result.waitFor({ timeout: 60000 });
  assert.match(await result.getAttribute('class'), /red/, await result.textContent());

  s.assertClean();
  console.log('ok: mail view: undoable actions, refused move, reading pane layout, quotes, keyboard, selection, move filter, drag, junk, mark all read, search hits, popover, add form');
} finally {
  await imap.close();
  await s.close();
}
