// The assistant in Chromium against the real binary, Dovecot and the scripted
// model: an answer streams in after a tool step (the first words show while
// the model still holds the rest), an archive waits on its approval card
// (which names the message and the folder) and reaches the IMAP server only
// once approved, its result shown once and undone from the card; a rejected
// card stays rejected; stopping a run drops it on the
// service too, and the stored conversation opens again as it was shown and
// can be renamed, pinned and deleted.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { gate, startModel } from './lib/model.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('assistant');
const tok = uniqueToken('as');
const user = newUser('assistant');
const subject = `Invoice ${tok}`;

const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject, from: 'Billing <billing@velmo.test>', text: 'Amount due: 42' }));
const model = await startModel();
const s = await openSession({ env });
const { page } = s;

try {
  const account = await addAccount(s, env, user);
  const email = (await s.api(`/api/emails?account_id=${account.id}&folder=INBOX&limit=10`)).items.find((i) => i.subject === subject);
  assert.ok(email, 'the message was synced');
  const { profile } = await s.api('/api/ai/profiles', { method: 'POST', body: { name: 'Scripted', base_url: model.baseUrl, model: 'scripted', api_key: 'sk-test' } });
  await s.api(`/api/ai/profiles/${encodeURIComponent(profile.id)}/activate`, { method: 'PUT' });

  await page.goto(s.velmo.url);
  await page.getByRole('button', { name: 'AI 总管家', exact: true }).click();
  await page.getByTestId('assistant-page').waitFor();
  const box = page.getByLabel('向总管家提问');
  const ask = async (q) => {
    await box.fill(q);
    await box.press('Enter');
  };
  const turns = page.getByTestId('assistant-turn');
  const text = (turn, t) => turn.getByTestId('assistant-text').filter({ hasText: t });

  // 1. A tool step, then the answer streaming in.
  const rest = gate();
  model.push({ tool: { id: 'c1', name: 'digest_stats', args: {} } }, { text: ['收件箱里', '有一封发票', `（${tok}）。`], gate: rest.promise });
  await ask('邮箱里有什么？');
  const first = turns.nth(0);
  await first.locator('[data-testid=tool-step][data-status=ok]', { hasText: '邮箱概况' }).waitFor();
  await text(first, '收件箱里').waitFor();
  assert.equal(await first.getAttribute('aria-busy'), 'true', 'the answer is still coming');
  assert.ok(!(await first.textContent()).includes('有一封发票'), 'only what the model sent so far');
  rest.open();
  await text(first, `收件箱里有一封发票（${tok}）。`).waitFor();
  await page.getByRole('button', { name: '发送' }).waitFor();
  const sessionId = Number(await waitFor(() => /#\/assistant\/(\d+)/.exec(page.url())?.[1], { what: 'the session in the address' }));

  // 2. An archive waits for approval and happens on the server once approved.
  model.push({ tool: { id: 'c2', name: 'archive_emails', args: { ids: [email.id] } } }, { text: ['已归档。'] });
  await ask(`把 ${subject} 归档`);
  const card = page.getByTestId('approval-card').first();
  await card.waitFor();
  // The card says what the action touches in words: the message and where it goes, not its ids.
  const shown = await card.innerText();
  assert.match(shown, /归档邮件/);
  assert.ok(shown.includes(`Billing：${subject}`), `the message named on the card: ${shown}`);
  assert.match(shown, /文件夹：\S+/);
  assert.ok(!shown.includes('"ids"'), 'no raw arguments on the card');
  await turns.nth(1).locator('[data-testid=tool-step][data-status=waiting]').waitFor();
  assert.equal((await imap.search('INBOX', tok)).length, 1, 'nothing moved before the decision');
  await card.getByRole('button', { name: '批准', exact: true }).click();
  await card.getByTestId('approval-status').filter({ hasText: '已执行' }).waitFor();
  await text(turns.nth(2), '已归档。').waitFor();
  await waitFor(async () => (await imap.search('INBOX', tok)).length === 0, { what: 'the message gone from INBOX on the server' });
  assert.equal(await page.getByTestId('tool-step').filter({ hasText: '已归档' }).count(), 1, 'the result is shown once');
  // Undone right on the card: the message is back on the server.
  await card.getByRole('button', { name: '撤销', exact: true }).click();
  await card.getByTestId('approval-status').filter({ hasText: '已撤销' }).waitFor();
  await waitFor(async () => (await imap.search('INBOX', tok)).length === 1, { what: 'the message back in INBOX' });

  // 2b. A rejected action: its card says so and offers nothing more.
  model.push({ tool: { id: 'c3', name: 'archive_emails', args: { ids: [email.id] } } }, { text: ['好的，不归档。'] });
  await ask(`还是把 ${subject} 归档吧`);
  const rejected = turns.nth(3).getByTestId('approval-card');
  await rejected.getByRole('button', { name: '拒绝', exact: true }).click();
  await rejected.getByTestId('approval-status').filter({ hasText: '已拒绝' }).waitFor();
  await text(turns.nth(4), '好的，不归档。').waitFor();

  // 3. Stop: what arrived stays, the service drops the run and the model stream.
  model.push({ text: ['我先整理一下'], hang: true });
  await ask('写一份很长的总结');
  const last = turns.nth(5);
  await text(last, '我先整理一下').waitFor();
  await page.getByRole('button', { name: '停止' }).click();
  await last.getByTestId('turn-stopped').waitFor();
  await page.getByRole('button', { name: '发送' }).waitFor();
  await waitFor(async () => (await s.api(`/api/ai/agent/runs?session_id=${sessionId}&limit=1`)).runs[0]?.status === 'cancelled', { what: 'the run cancelled' });
  await waitFor(() => model.closed.length > 0, { what: 'the model stream dropped' });

  // 4. The stored conversation opens again from its segments, the card settled.
  await page.getByRole('button', { name: '新对话', exact: true }).click();
  await page.getByText('问问总管家').waitFor();
  const entry = page.getByTestId('chat-session').filter({ hasText: '邮箱里有什么？' });
  await entry.getByRole('button', { name: '邮箱里有什么？', exact: true }).click();
  await text(turns.nth(0), `收件箱里有一封发票（${tok}）。`).waitFor();
  await turns.nth(0).locator('[data-testid=tool-step][data-status=ok]', { hasText: '邮箱概况' }).waitFor();
  // Reopened, every card shows what became of its action (undone, rejected) and offers no decision again.
  await turns.nth(1).getByTestId('approval-status').filter({ hasText: '已撤销' }).waitFor();
  await turns.nth(3).getByTestId('approval-status').filter({ hasText: '已拒绝' }).waitFor();
  for (const i of [1, 3]) {
    assert.equal(await turns.nth(i).getByRole('button', { name: '批准', exact: true }).count(), 0, 'a decided card offers no decision');
    assert.equal(await turns.nth(i).getByRole('button', { name: '拒绝', exact: true }).count(), 0, 'a decided card offers no decision');
  }
  await text(turns.nth(2), '已归档。').waitFor();
  await text(turns.nth(4), '好的，不归档。').waitFor();
  assert.equal(await page.getByTestId('tool-step').filter({ hasText: '已归档' }).count(), 1, 'the result is shown once after reopening too');
  assert.equal(await page.getByTestId('user-turn').count(), 4, 'the stopped question is kept, its run stored nothing');
  assert.equal(await turns.count(), 5);

  // Closing the assistant and coming back shows the same conversation.
  await page.getByRole('button', { name: '关闭 AI 总管家' }).click();
  await page.getByRole('button', { name: 'AI 总管家', exact: true }).click();
  await text(turns.nth(4), '好的，不归档。').waitFor();
  assert.match(page.url(), new RegExp(`#/assistant/${sessionId}$`));

  // Renamed in place, kept by the service.
  await entry.hover();
  await entry.getByRole('button', { name: /^重命名/ }).click();
  const title = page.getByLabel('会话名称');
  await title.fill(`发票 ${tok}`);
  await title.press('Enter');
  await page.getByTestId('chat-session').filter({ hasText: `发票 ${tok}` }).waitFor();
  assert.equal((await s.api(`/api/ai/chats/${sessionId}`)).session.title, `发票 ${tok}`);

  // Pinned, then deleted after asking: the open conversation goes with it.
  const renamed = page.getByTestId('chat-session').filter({ hasText: `发票 ${tok}` });
  await renamed.hover();
  await renamed.getByRole('button', { name: `置顶 发票 ${tok}` }).click();
  await renamed.getByRole('button', { name: `取消置顶 发票 ${tok}` }).waitFor({ state: 'attached' });
  assert.equal((await s.api(`/api/ai/chats/${sessionId}`)).session.pinned, true);
  await renamed.hover();
  await renamed.getByRole('button', { name: `删除 发票 ${tok}` }).click();
  await page.getByRole('dialog', { name: '删除对话' }).getByRole('button', { name: '删除', exact: true }).click();
  await renamed.waitFor({ state: 'detached' });
  await page.getByText('问问总管家').waitFor();
  assert.match(page.url(), /#\/assistant$/);
  assert.equal((await s.api('/api/ai/chats')).sessions.length, 0);

  assert.equal(model.left(), 0, 'every scripted reply was used');
  s.assertClean();
  console.log('ok: assistant: streamed answer after a tool step, approval archives on the server, stop cancels the run, stored conversation reopened');
} catch (err) {
  // What the page and the service showed, to tell a UI fault from a service one.
  console.log(`page text:\n${await page.locator('body').innerText().catch(() => '')}`);
  console.log(`model calls: ${model.requests.length}, left: ${model.left()}\nservice log tail:\n${s.velmo.output().slice(-3000)}`);
  throw err;
} finally {
  await s.close();
  await model.close();
  await imap.close();
}
