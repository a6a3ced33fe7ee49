// Settings → AI 用量 in Chromium against the real binary, the test Dovecot and
// the scripted model: usage by day and by task drawn as charts after a run; a
// rule proposal (made from three hand archivings of one sender) approved
// into the blacklist; a memory the agent saved from the user's words, shown
// and deleted.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { afterTool, startModel, useModel } from './lib/answering_model.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('assistant_data');
const tok = uniqueToken('ad');
const user = newUser('asdata');
const spammer = `shop-${tok}@velmo.test`;
const imap = await Imap.connect(env, user);
for (let i = 1; i <= 3; i++) await imap.append('INBOX', message({ subject: `Deal ${i} ${tok}`, from: `Shop <${spammer}>`, text: 'buy' }));
await imap.close();

const memory = `回信一律用正式语气 ${tok}`;
const model = await startModel((req) =>
  !req.tools ? '[]' : afterTool(req) ? '好的，记住了。' : { tool: 'save_memory', args: { content: memory, evidence: '以后回信都正式一点' } },
);
const s = await openSession({ env });
const { page } = s;

try {
  await useModel(s, model);
  const account = await addAccount(s, env, user);
  await s.api(`/api/accounts/${account.id}/ai-grants`, { method: 'PATCH', body: { organize: true } });
  const run = await fetch(`${s.velmo.url}/api/ai/agent/stream`, {
    method: 'POST',
    headers: { Cookie: s.velmo.cookie, 'Content-Type': 'application/json' },
    body: JSON.stringify({ question: '以后回信都正式一点', mode: 'auto', account_ids: [account.id] }),
  });
  assert.match(await run.text(), /"type":\s*"done"/);

  // Three hand archivings of one sender make a proposal.
  const { items } = await s.api(`/api/emails?account_id=${account.id}`);
  const ids = items.filter((m) => m.subject.includes(tok)).map((m) => m.id);
  assert.equal(ids.length, 3);
  const batch = await s.api('/api/emails/batch-action', { method: 'POST', body: { ids, action: 'archive' } });
  if (batch.job_id) await waitFor(async () => (await s.api(`/api/jobs/${batch.job_id}`)).status !== 'running', { what: 'the archive job' });

  await page.goto(`${s.velmo.url}/#/settings/usage`);
  const usage = page.getByTestId('usage-settings');

  // Usage: the agent's calls, by day and by task, on painted canvases.
  const taskRow = usage.getByTestId('usage-calls-by-task').getByTestId('chart-data').locator('tr', { has: page.locator('th', { hasText: 'AI 总管家' }) });
  await taskRow.waitFor({ state: 'attached' });
  assert.equal(await taskRow.locator('td').textContent(), '2');
  assert.equal(await usage.getByTestId('usage-by-day').getByTestId('chart-data').locator('tbody tr').count(), 1);
  const painted = await usage.getByTestId('usage-by-task').locator('canvas').evaluate((c) =>
    c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v, i) => i % 4 === 3 && v > 0),
  );
  assert.ok(painted, 'the by-task chart painted');

  // The proposal, approved: the sender lands on the blacklist.
  const proposal = usage.getByTestId('proposal-row').filter({ hasText: spammer });
  await proposal.waitFor();
  assert.match(await proposal.textContent(), /手动整理 3 次.*Deal/);
  await proposal.getByRole('button', { name: '采纳' }).click();
  await usage.locator('[data-testid=proposal-row][data-status=approved]').filter({ hasText: spammer }).waitFor();
  const { entries } = await s.api('/api/sender-lists');
  assert.ok(entries.some((e) => e.pattern === spammer && e.list_type === 'blacklist'), 'blacklisted');

  // The memory, with the user's words, deleted after a confirmation.
  const row = usage.getByTestId('memory-row').filter({ hasText: memory });
  await row.waitFor();
  assert.match(await row.textContent(), /以后回信都正式一点/);
  await row.getByRole('button', { name: `删除记忆：${memory}` }).click();
  await page.getByRole('dialog', { name: '删除记忆' }).getByRole('button', { name: '删除' }).click();
  await row.waitFor({ state: 'detached' });
  assert.deepEqual((await s.api('/api/ai/memory')).memories, []);

  s.assertClean();
  console.log('ok: assistant_data: usage charts, a proposal approved into the blacklist, a memory deleted');
} finally {
  await s.close();
  await model.close();
}
