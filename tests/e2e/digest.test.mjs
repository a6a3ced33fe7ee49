// The digest page in Chromium against the real binary, the test Dovecot and
// the scripted model: mail classified by the model shows in the charts (the
// canvas really painted) and in the need-reply list; "生成" runs an AI brief
// whose Markdown is shown as text, markup in it included; a listed message
// opens in the mail view.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { classifyAnswer, lastUser, startModel, useModel } from './lib/answering_model.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('digest');
const tok = uniqueToken('dg');
const user = newUser('digest');
const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject: `Urgent contract ${tok}`, from: 'Boss <boss@velmo.test>', text: 'Please confirm today.' }));
await imap.append('INBOX', message({ subject: `Lunch ${tok}`, from: 'Friend <friend@velmo.test>', text: 'Noodles?' }));
await imap.close();

const brief = `## 今日要点 ${tok}\n\n- **合同** 需要今天回复\n- 其余邮件无需处理\n\n<img src=x onerror="window.__pwned=1">`;
const model = await startModel((req) =>
  lastUser(req).startsWith('请分类以下')
    ? classifyAnswer(lastUser(req), (subject) =>
        subject.startsWith('Urgent') ? { category: 'work', importance: 'critical', needs_reply: true, reason: '合同需今天确认' } : null,
      )
    : brief,
);

const s = await openSession({ env });
const { page } = s;

try {
  await useModel(s, model);
  // The scheduler's own brief stays out of the way: its time is far off.
  await s.api('/api/settings', { method: 'PUT', body: { agent_brief_enabled: true, digest_time: '23:59' } });
  const account = await addAccount(s, env, user);
  await waitFor(async () => {
    const { items } = await s.api(`/api/emails?account_id=${account.id}`);
    return items.find((m) => m.subject === `Urgent contract ${tok}`)?.category === 'work';
  }, { what: 'the model to classify the mail' });

  await page.goto(`${s.velmo.url}/#/digest`);
  const digest = page.getByTestId('digest-page');
  await digest.waitFor();
  await digest.getByRole('button', { name: '生成' }).click();
  const shown = digest.getByTestId('digest-brief');
  await shown.getByText(`今日要点 ${tok}`).waitFor({ timeout: 60000 });
  await digest.getByTestId('digest-progress').waitFor({ state: 'detached' });

  // The brief is text: its markup shows literally and never runs.
  assert.equal(await shown.locator('strong').first().textContent(), '合同');
  assert.ok((await shown.textContent()).includes('<img src=x onerror="window.__pwned=1">'));
  assert.equal(await shown.locator('img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Both charts hold today's numbers and painted their canvas.
  const row = (chart, label) => digest.getByTestId(chart).getByTestId('chart-data').locator('tr', { has: page.locator('th', { hasText: label }) }).locator('td');
  assert.equal(await row('digest-trend', '今天').textContent(), '2');
  assert.equal(await row('digest-categories', '工作').textContent(), '1');
  for (const id of ['digest-trend', 'digest-categories']) {
    const painted = await digest.getByTestId(id).locator('canvas').evaluate((c) => {
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      return data.some((v, i) => i % 4 === 3 && v > 0);
    });
    assert.ok(painted, `${id} painted`);
  }

  // A need-reply entry opens the message in the mail view.
  await digest.getByTestId('digest-need-reply').getByRole('button', { name: new RegExp(`Urgent contract ${tok}`) }).click();
  await digest.waitFor({ state: 'detached' });
  assert.equal(await page.getByTestId('reading-subject').textContent(), `Urgent contract ${tok}`);

  s.assertClean();
  console.log('ok: digest: brief generated and shown as text, charts painted, need-reply entry opens the message');
} finally {
  await s.close();
  await model.close();
}
