// Conversations in Chromium against the real binary and the test Dovecot: a
// three-message exchange (two received in INBOX, the user's reply in Sent,
// linked by In-Reply-To/References) is one row of INBOX naming who wrote and
// how many messages; it opens as one conversation, oldest first, the read
// messages folded and the newest one's quoted history behind 显示引用.
// Archiving the row moves both INBOX messages on the server (the reply stays
// in Sent), and 撤销 brings them back. A search finds the conversation as
// one hit. The 按会话 switch lists the messages one by one instead (each
// still opening as its conversation), and the choice outlives a reload.
// New mail in the conversation keeps it open and chosen under its new row.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('conversations');
const tok = uniqueToken('cv');
const user = newUser('conversations');
const lina = 'lina@velmo.test';
const ids = ['a', 'b', 'c'].map((k) => `<${k}.${tok}@velmo.test>`);
const now = Date.now();
const at = (hoursAgo) => new Date(now - hoursAgo * 3600_000);

const imap = await Imap.connect(env, user);
await imap.append(
  'INBOX',
  message({ from: `李娜 <${lina}>`, to: user.email, subject: `Lunch ${tok}`, date: at(3), id: ids[0], text: '明天中午一起吃饭吗？' }),
  ['\\Seen'],
);
await imap.append(
  'Sent',
  message({
    from: `Me <${user.email}>`,
    to: `李娜 <${lina}>`,
    subject: `Re: Lunch ${tok}`,
    date: at(2),
    id: ids[1],
    headers: [`In-Reply-To: ${ids[0]}`, `References: ${ids[0]}`],
    text: '好的，十二点见。\n\n2026年12月18日 周五 09:00，李娜 写道：\n> 明天中午一起吃饭吗？',
  }),
  ['\\Seen'],
);
await imap.append(
  'INBOX',
  message({
    from: `李娜 <${lina}>`,
    to: user.email,
    subject: `Re: Lunch ${tok}`,
    date: at(1),
    id: ids[2],
    headers: [`In-Reply-To: ${ids[1]}`, `References: ${ids[0]} ${ids[1]}`],
    // As the composer writes a reply: the answer, the intro line, the quote.
    html: `<p>那就楼下见 ${tok}。</p><p><br></p><p>2026年12月18日 周五 10:00，Me 写道：</p><blockquote><p>好的，十二点见。</p></blockquote>`,
  }),
);
await imap.append('INBOX', message({ from: `Bob <bob@velmo.test>`, to: user.email, subject: `Other ${tok}`, date: at(4), text: 'unrelated' }));

const s = await openSession({ env });
const { page } = s;
const rows = page.locator('[data-testid=message-row]', { hasText: `Lunch ${tok}` });
const toggle = page.getByTestId('conversation-toggle');
const inFolder = async (folder) => (await imap.search(folder, `Lunch ${tok}`)).length;

try {
  const account = await addAccount(s, env, user);
  // Sent is synced when asked for (as opening the folder does).
  await s.api(`/api/accounts/${account.id}/sync?folder=Sent`, { method: 'POST' });
  const inSent = async () => (await s.api(`/api/emails?account_id=${account.id}&folder=Sent`)).items.filter((m) => m.subject.includes(tok));
  await waitFor(async () => (await inSent()).length === 1, { what: 'the reply synced from Sent' });
  const all = await s.api(`/api/emails?account_id=${account.id}&q=${encodeURIComponent(`Lunch ${tok}`)}`);
  const byMid = (subject, folder) => all.items.find((m) => m.subject === subject && m.folder === folder).id;
  const order = [byMid(`Lunch ${tok}`, 'INBOX'), byMid(`Re: Lunch ${tok}`, 'Sent'), byMid(`Re: Lunch ${tok}`, 'INBOX')];

  await page.goto(s.velmo.url);
  await page.getByRole('tree').getByRole('treeitem', { name: '收件箱', exact: true }).locator('[data-testid=folder-item]').first().click();
  await page.locator('[data-testid=message-row]', { hasText: `Other ${tok}` }).waitFor();

  // One row for the exchange: who wrote in the order they did, and the count.
  assert.equal(await toggle.getAttribute('aria-pressed'), 'true', 'conversations are on by default');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.getAttribute('data-count'), '3');
  assert.equal(await rows.getAttribute('data-id'), String(order[2]), 'the row is the newest message in the folder');
  assert.equal(await rows.getAttribute('data-unread'), 'true');
  assert.equal((await rows.getByTestId('row-person').textContent()).trim(), '李娜, 我 (3)');
  await page.getByTestId('list-total').filter({ hasText: '共 2 个会话' }).waitFor();

  // Opened: the three messages oldest first, across folders; only the newest open.
  await rows.click();
  const pane = page.getByTestId('reading-pane');
  const messages = pane.getByTestId('conversation-message');
  await waitFor(async () => (await messages.count()) === 3, { what: 'the conversation' });
  assert.deepEqual(await messages.evaluateAll((els) => els.map((e) => Number(e.dataset.id))), order);
  assert.deepEqual(await messages.evaluateAll((els) => els.map((e) => e.dataset.open)), ['false', 'false', 'true']);
  assert.match(await messages.nth(1).textContent(), /好的，十二点见/);
  await waitFor(async () => (await rows.getAttribute('data-unread')) === 'false', { what: 'the row marked read' });

  // The newest one's quoted history (HTML) is folded away until asked for.
  const newest = messages.nth(2);
  const frame = await newest.getByTestId('message-body').elementHandle().then((h) => h.contentFrame());
  const shownText = () => frame.evaluate(() => document.body.innerText);
  await waitFor(async () => (await shownText()).includes(`那就楼下见 ${tok}`), { what: 'the newest body' });
  await newest.getByRole('button', { name: '显示引用' }).waitFor();
  assert.ok(!/写道|十二点见/.test(await shownText()), await shownText());
  await newest.getByRole('button', { name: '显示引用' }).click();
  await waitFor(async () => /写道[\s\S]*好的，十二点见/.test(await shownText()), { what: 'the quote shown' });

  // A folded message opens on a click; a plain-text quote folds as well.
  const reply = messages.nth(1);
  await reply.getByRole('button').click();
  await reply.getByTestId('plain-body').filter({ hasText: '好的，十二点见' }).waitFor();
  assert.ok(!(await reply.textContent()).includes('明天中午一起吃饭吗'), 'the plain-text quote is folded');
  await reply.getByRole('button', { name: '显示引用' }).click();
  await reply.getByTestId('plain-body').filter({ hasText: '明天中午一起吃饭吗' }).waitFor();

  // Archive: both INBOX messages leave on the server, the reply stays in Sent,
  // and the next conversation opens in its place; 撤销 brings them back.
  await pane.getByRole('button', { name: '归档 (e)' }).click();
  await rows.waitFor({ state: 'detached', timeout: 2000 });
  await page.getByTestId('reading-subject').filter({ hasText: `Other ${tok}` }).waitFor();
  await waitFor(async () => (await inFolder('INBOX')) === 0 && (await inFolder('Archive')) === 2, { what: 'both INBOX messages archived on the server' });
  assert.equal(await inFolder('Sent'), 1);
  await page.getByRole('status').filter({ hasText: '已将 2 封邮件归档' }).getByRole('button', { name: '撤销' }).click();
  await waitFor(async () => (await inFolder('INBOX')) === 2 && (await inFolder('Archive')) === 0, { what: 'the archive undone on the server' });
  await rows.first().waitFor();
  assert.equal(await rows.count(), 1);

  // A search lists conversations too: the exchange is one hit, its messages in every folder counted.
  await page.getByRole('searchbox').fill(`Lunch ${tok}`);
  await page.getByTestId('list-total').filter({ hasText: '共 1 个会话' }).waitFor();
  assert.equal(await rows.count(), 1);
  assert.equal(await rows.getAttribute('data-count'), '3');
  await page.getByRole('searchbox').fill('');
  await page.getByTestId('list-total').filter({ hasText: '共 2 个会话' }).waitFor();

  // One row per message with the switch off, remembered across a reload.
  await toggle.click();
  await waitFor(async () => (await rows.count()) === 2, { what: 'one row per message' });
  await page.getByTestId('list-total').filter({ hasText: '共 3 封' }).waitFor();
  await page.reload();
  await page.getByRole('tree').getByRole('treeitem', { name: '收件箱', exact: true }).locator('[data-testid=folder-item]').first().click();
  await waitFor(async () => (await rows.count()) === 2, { what: 'the per-message list after a reload' });
  assert.equal(await toggle.getAttribute('aria-pressed'), 'false');
  // A message of the list still opens as its conversation, that message open.
  await page.locator(`[data-testid=message-row][data-id="${order[0]}"]`).click();
  await waitFor(async () => (await messages.count()) === 3, { what: 'the conversation of a single row' });
  assert.deepEqual(await messages.evaluateAll((els) => els.map((e) => e.dataset.open)), ['true', 'false', 'true']);
  await toggle.click();
  await waitFor(async () => (await rows.count()) === 1, { what: 'the conversation row again' });

  // New mail in the conversation makes it a new row id (its newest message):
  // the conversation stays open and chosen, and actions still reach it.
  await rows.click();
  await waitFor(async () => (await messages.count()) === 3, { what: 'the conversation open again' });
  await rows.click({ modifiers: ['Control'] });
  await page.getByTestId('batch-bar').filter({ hasText: '已选择 1 个会话' }).waitFor();
  await imap.append(
    'INBOX',
    message({
      from: `李娜 <${lina}>`,
      to: user.email,
      subject: `Re: Lunch ${tok}`,
      date: new Date(),
      id: `<d.${tok}@velmo.test>`,
      headers: [`In-Reply-To: ${ids[2]}`, `References: ${ids[0]} ${ids[1]} ${ids[2]}`],
      text: `改到一点吧 ${tok}`,
    }),
  );
  await s.api(`/api/accounts/${account.id}/sync?folder=INBOX`, { method: 'POST' });
  await waitFor(async () => (await rows.getAttribute('data-count')) === '4', { what: 'the new message in the row' });
  assert.notEqual(await rows.getAttribute('data-id'), String(order[2]));
  assert.equal(await rows.getAttribute('aria-selected'), 'true', 'the conversation stays chosen');
  await page.getByTestId('batch-bar').filter({ hasText: '已选择 1 个会话' }).waitFor();
  await waitFor(async () => (await messages.count()) === 4, { what: 'the open conversation with the new message' });

  s.assertClean();
  console.log('ok: conversations: one row and one conversation across INBOX and Sent, archived and undone on the server, per-message mode remembered');
} finally {
  await imap.close();
  await s.close();
}
