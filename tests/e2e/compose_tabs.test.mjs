// Open compose tabs follow their drafts: a draft sent or discarded elsewhere
// (its scheduled time came, another window) loses its tab once the page is in
// front again, and 发送 on a tab whose draft already went out sends nothing a
// second time. Esc closes the workbench wherever the focus is in it and keeps
// what was typed (from the HTML source it goes back to the editor first).
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('compose_tabs');
const tok = uniqueToken('ct');
const user = newUser('ctabs');

const sinkDir = join(env.dir, 'smtp', 'out');
const sunk = (needle) =>
  existsSync(sinkDir)
    ? readdirSync(sinkDir)
        .filter((f) => f.endsWith('.eml'))
        .map((f) => readFileSync(join(sinkDir, f), 'latin1'))
        .filter((raw) => raw.includes(needle))
    : [];

const s = await openSession({ env });
const { page } = s;
try {
  const account = await addAccount(s, env, user);
  const draft = async (subject) =>
    (await s.api('/api/user-drafts', { method: 'POST', body: { account_id: account.id, mode: 'new', to_addrs: 'rcpt@velmo.test', subject, body_html: '<p>hello</p>' } })).draft.id;
  const subjects = { a: `Alpha ${tok}`, b: `Beta ${tok}`, c: `Gamma ${tok}` };
  const ids = { a: await draft(subjects.a), b: await draft(subjects.b), c: await draft(subjects.c) };
  const workbench = page.getByTestId('workbench');
  const tab = (subject) => page.getByTestId('draft-tab').filter({ hasText: subject });
  for (const k of ['a', 'b', 'c']) {
    await page.goto(`${s.velmo.url}/#/compose/${ids[k]}`);
    await tab(subjects[k]).waitFor();
  }

  // 1. Beta goes out and Gamma is discarded elsewhere; back in front, the page closes both tabs and says why.
  await s.api(`/api/user-drafts/${ids.b}/send`, { method: 'POST' });
  await s.api(`/api/user-drafts/${ids.c}/discard`, { method: 'POST' });
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await tab(subjects.b).waitFor({ state: 'detached' });
  await tab(subjects.c).waitFor({ state: 'detached' });
  await page.getByText(`「${subjects.b}」已发送，已关闭它的标签`).waitFor();
  await page.getByText(`「${subjects.c}」已被丢弃，已关闭它的标签`).waitFor();
  assert.equal(await page.getByTestId('draft-tab').count(), 1);

  // 2. Alpha is sent elsewhere while its tab is shown: 发送 finds that out first and sends nothing.
  await s.api(`/api/user-drafts/${ids.a}/send`, { method: 'POST' });
  await waitFor(async () => sunk(subjects.a).length === 1, { what: 'Alpha at the sink' });
  await page.getByRole('button', { name: /^发送/ }).click();
  await page.getByText(`「${subjects.a}」已发送，已关闭它的标签`).waitFor();
  await workbench.waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('dialog').count(), 0, 'no precheck for a sent draft');
  await new Promise((r) => setTimeout(r, 1000));
  assert.equal(sunk(subjects.a).length, 1, 'Alpha went out once');

  // 3. Esc closes the workbench from the body, the recipient field (an address
  // typed but not yet a chip) and the subject; the drafts stay under 编辑中.
  const body = page.getByTestId('compose-body');
  const escaped = {};
  for (const where of ['body', 'to', 'subject']) {
    escaped[where] = { subject: `Esc ${where} ${tok}`, to: `esc-${where}-${tok}@velmo.test` };
    await page.getByTestId('compose-button').click();
    await workbench.waitFor();
    await body.waitFor();
    await page.getByPlaceholder('邮件主题').fill(escaped[where].subject);
    await body.click();
    await page.keyboard.type(`text ${where}`);
    await page.getByRole('combobox', { name: '收件人' }).click();
    await page.keyboard.type(escaped[where].to);
    if (where === 'body') await body.click();
    else if (where === 'subject') await page.getByPlaceholder('邮件主题').click();
    await page.keyboard.press('Escape');
    await workbench.waitFor({ state: 'detached', timeout: 5000 });
  }
  // In the HTML source, Esc first goes back to the editor with the source
  // taken in; the next one closes.
  const sourced = `Esc source ${tok}`;
  await page.getByTestId('compose-button').click();
  await workbench.waitFor();
  await body.waitFor();
  await page.getByPlaceholder('邮件主题').fill(sourced);
  await page.getByRole('button', { name: '源码' }).click();
  await page.getByLabel('HTML 源码').fill(`<p>from the source ${tok}</p>`);
  await page.keyboard.press('Escape');
  await body.filter({ hasText: `from the source ${tok}` }).waitFor();
  assert.equal(await workbench.count(), 1, 'the first Esc leaves the source only');
  await page.keyboard.press('Escape');
  await workbench.waitFor({ state: 'detached', timeout: 5000 });
  await waitFor(
    async () => {
      const { drafts } = await s.api('/api/user-drafts?status=editing');
      return (
        drafts.some((d) => d.subject === sourced && d.body_html.includes(`from the source ${tok}`)) &&
        Object.entries(escaped).every(([where, e]) =>
          drafts.some((d) => d.subject === e.subject && d.to_addrs.includes(e.to) && d.body_html.includes(`text ${where}`)),
        )
      );
    },
    { what: 'the drafts left with Esc saved in full' },
  );
  await page.evaluate(() => (window.location.hash = '#/drafts/editing'));
  for (const e of Object.values(escaped)) await page.getByText(e.subject).waitFor();

  s.assertClean();
  console.log('ok: compose_tabs: tabs of drafts sent or discarded elsewhere close with a notice, a sent draft is not sent again, Esc closes the workbench from its fields and keeps the drafts');
} catch (err) {
  console.log(`page text:\n${await page.locator('body').innerText().catch(() => '')}`);
  console.log(`service log tail:\n${s.velmo.output().slice(-3000)}\nproblems:\n${s.problems.join('\n')}`);
  throw err;
} finally {
  await s.close();
}
