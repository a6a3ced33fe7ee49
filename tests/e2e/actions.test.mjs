// The action history in Chromium against the real binary, the test Dovecot
// and the scripted model: an agent run in auto mode archives a message on the
// server; the history lists the executed action, and "撤销" brings the message
// back to INBOX on the server; clearing removes the records.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { afterTool, startModel, useModel } from './lib/answering_model.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('actions');
const tok = uniqueToken('ac');
const user = newUser('actions');
const subject = `Archive me ${tok}`;
const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject, text: 'old news' }));

let target = 0;
const model = await startModel((req) => (!req.tools ? '[]' : afterTool(req) ? '已归档。' : { tool: 'archive_emails', args: { ids: [target] } }));
const s = await openSession({ env });
const { page } = s;

try {
  await useModel(s, model);
  const account = await addAccount(s, env, user);
  await s.api(`/api/accounts/${account.id}/ai-grants`, { method: 'PATCH', body: { organize: true } });
  const { items } = await s.api(`/api/emails?account_id=${account.id}`);
  target = items.find((m) => m.subject === subject).id;

  // The run, through the same stream the assistant panel reads.
  const res = await fetch(`${s.velmo.url}/api/ai/agent/stream`, {
    method: 'POST',
    headers: { Cookie: s.velmo.cookie, 'Content-Type': 'application/json' },
    body: JSON.stringify({ question: '把这封归档', mode: 'auto', account_ids: [account.id] }),
  });
  const events = await res.text();
  assert.match(events, /"type":\s*"done"/, events);
  assert.deepEqual(await imap.search('INBOX', subject), [], 'archived on the server');

  await page.goto(`${s.velmo.url}/#/settings/usage`);
  const history = page.getByTestId('action-history');
  const row = history.getByTestId('action-row').filter({ hasText: '归档' });
  await row.waitFor();
  assert.equal(await row.getAttribute('data-status'), 'executed');
  assert.match(await row.textContent(), new RegExp(`${user.email}.*1 封邮件`));

  await row.getByRole('button', { name: '撤销' }).click();
  await history.locator('[data-testid=action-row][data-status=undone]').waitFor();
  assert.equal(await row.getByRole('button', { name: '撤销' }).count(), 0);
  await waitFor(async () => (await imap.search('INBOX', subject)).length === 1, { what: 'the message back in INBOX on the server' });

  // Clearing everything, after a confirmation.
  await history.getByRole('button', { name: '全部清除' }).click();
  await page.getByRole('dialog', { name: '全部清除' }).getByRole('button', { name: '清除' }).click();
  await history.getByText('暂无操作记录').waitFor();
  assert.equal((await s.api('/api/ai/agent/actions')).actions.length, 0);

  s.assertClean();
  console.log('ok: actions: an auto-mode archive undone from the history on the server, records cleared');
} finally {
  await imap.close();
  await s.close();
  await model.close();
}
