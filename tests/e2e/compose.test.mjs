// Writing mail in the browser against the real servers: a new message with an
// attachment and the signature, its recipient picked from contacts collected
// by the sync, arrives byte for byte at the SMTP sink and in Sent on the IMAP
// server; a reply-all from the reader starts with the cursor above the quote,
// keeps the names of the copied recipients, introduces the quote with the
// local date and the sender, and carries the threading headers (sent with
// Ctrl+Enter), after which 已发送 lists it by its recipient and the original
// shows it was answered; an address typed in full takes its contact's name; a
// reload in the middle of typing loses nothing; a precheck blocker holds the
// send until "仍然发送"; a draft is scheduled and unscheduled; Esc closes the
// workbench and keeps the draft; a sender is moved from the white list to the
// black list.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, writeFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Imap, message } from './lib/imap.mjs';
import { parseMessage } from './lib/mime.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('compose');
const tok = uniqueToken('cp');
const user = newUser('compose');
const origId = `<orig.${tok}@velmo.test>`;

const imap = await Imap.connect(env, user);
const cc = `wf-${tok}@velmo.test`;
const sentAt = new Date('2026-12-17T21:40:00Z');
await imap.append('INBOX', message({ subject: `Plan ${tok}`, from: 'Lin Mei <lin@velmo.test>', to: `${user.email}, 王芳 <${cc}>`, date: sentAt, id: origId, text: 'Shall we meet on Friday?\nBring the <draft> please.' }));

// Messages the sink recorded for this test, by a text in their raw form.
const sinkDir = join(env.dir, 'smtp', 'out');
const sunk = (needle) =>
  existsSync(sinkDir)
    ? readdirSync(sinkDir)
        .filter((f) => f.endsWith('.json'))
        .map((f) => join(sinkDir, f.replace(/\.json$/, '.eml')))
        .filter((f) => existsSync(f))
        .map((f) => readFileSync(f, 'latin1'))
        .filter((raw) => raw.includes(needle))
    : [];

const s = await openSession({ env, viewport: { width: 1440, height: 900 } });
const { page } = s;
try {
  const account = await addAccount(s, env, user);
  const signature = `Zhang San sig ${tok}`;
  await s.api('/api/compose-extras', { method: 'PUT', body: { templates: [], signatures: [{ account_id: account.id, content: signature }] } });
  await page.reload();
  const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });
  await row(`Plan ${tok}`).waitFor();

  const workbench = page.getByTestId('workbench');
  const body = page.getByTestId('compose-body');
  const saved = () => page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  const draftOf = async () => Number(/#\/compose\/(\d+)/.exec(page.url())?.[1]);
  const openCompose = async () => {
    await page.getByTestId('compose-button').click();
    await workbench.waitFor();
    await waitFor(async () => (await draftOf()) > 0, { what: 'the new draft in the address' });
    await body.waitFor();
  };

  // 1. A new message: recipient from the contacts the sync collected, the
  // signature, an attachment with every byte value; clean, so it goes at once.
  await openCompose();
  await page.getByRole('combobox', { name: '收件人' }).fill('lin');
  await page.getByRole('option', { name: /Lin Mei/ }).click();
  await page.getByTestId('address-chip').filter({ hasText: 'lin@velmo.test' }).waitFor();
  const subject1 = `Report ${tok}`;
  await page.getByPlaceholder('邮件主题').fill(subject1);
  await body.click();
  await page.keyboard.type('Hello Lin, the report is in the attachment.');
  await page.keyboard.press('Enter');
  await page.getByRole('button', { name: '插入签名' }).click();
  await body.filter({ hasText: signature }).waitFor();
  const bytes = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), randomBytes(5000)]);
  const dir = mkdtempSync(join(tmpdir(), 'velmo-compose-'));
  const file = join(dir, 'data.bin');
  writeFileSync(file, bytes);
  await page.getByTestId('attach-input').setInputFiles(file);
  await page.getByTestId('draft-attachment').filter({ hasText: 'data.bin' }).waitFor();
  await saved();
  // The preview is the HTML part as it will be sent.
  await page.getByRole('button', { name: '预览' }).click();
  await page.frameLocator('[data-testid=preview-frame]').getByText(signature).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });
  await page.getByRole('button', { name: /^发送/ }).click();
  await page.getByText('邮件已发送').waitFor();

  const [atSink] = await waitFor(() => { const m = sunk(subject1); return m.length ? m : null; }, { what: 'the message at the SMTP sink' });
  const inSent = await waitFor(() => imap.raw('Sent', subject1), { what: 'the message in Sent' });
  for (const raw of [atSink, inSent]) {
    const m = parseMessage(raw);
    assert.match(m.headers.to, /lin@velmo\.test/);
    const att = m.parts.find((p) => p.filename === 'data.bin');
    assert.ok(att, 'the attachment is there');
    assert.ok(att.bytes.equals(bytes), 'the attachment arrives byte for byte');
    const html = m.parts.find((p) => p.type === 'text/html');
    assert.ok(html.text.includes(signature), 'the signature is in the HTML part');
    assert.ok(m.parts.find((p) => p.type === 'text/plain').text.includes('Hello Lin'));
  }
  await workbench.waitFor({ state: 'detached' });

  // 2. Reply-all from the reader: the quote under "<local date>，Lin Mei 写道：",
  // the copied recipient with its name, Re: subject, the cursor above the
  // quote, and threading headers; Ctrl+Enter sends.
  await row(`Plan ${tok}`).click();
  await page.getByTestId('reading-subject').filter({ hasText: `Plan ${tok}` }).waitFor();
  await page.getByRole('button', { name: '全部回复', exact: true }).click();
  await workbench.waitFor();
  await body.locator('blockquote', { hasText: 'Shall we meet on Friday?' }).waitFor();
  const intro = await page.evaluate((iso) => {
    const d = new Date(iso);
    const p2 = (n) => String(n).padStart(2, '0');
    return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日 周${'日一二三四五六'[d.getDay()]} ${p2(d.getHours())}:${p2(d.getMinutes())}，Lin Mei 写道：`;
  }, sentAt.toISOString());
  await body.locator('p', { hasText: intro }).waitFor();
  assert.equal(await page.getByPlaceholder('邮件主题').inputValue(), `Re: Plan ${tok}`);
  await page.getByTestId('address-chip').filter({ hasText: 'lin@velmo.test' }).waitFor();
  await page.getByTestId('address-抄送').getByTestId('address-chip').filter({ hasText: `王芳 ${cc}` }).waitFor();
  await waitFor(async () => (await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))) === 'compose-body', { what: 'the cursor in the body' });
  await page.keyboard.type(`Friday works ${tok}.`);
  await saved();
  await page.keyboard.press('Control+Enter');
  await page.getByText('邮件已发送').waitFor();
  const [reply] = await waitFor(() => { const m = sunk(`Re: Plan ${tok}`); return m.length ? m : null; }, { what: 'the reply at the sink' });
  const r = parseMessage(reply);
  assert.equal(r.headers['in-reply-to'], origId);
  assert.equal(r.headers.references, origId);
  const rhtml = r.parts.find((p) => p.type === 'text/html').text;
  assert.match(rhtml, /<blockquote/);
  assert.ok(rhtml.includes(intro) && rhtml.includes('Bring the &lt;draft&gt; please.'), 'the quote, escaped');
  const ccHeader = r.headers.cc.replace(/=\?utf-8\?([bq])\?([^?]*)\?=/gi, (_, kind, text) =>
    kind.toLowerCase() === 'b'
      ? Buffer.from(text, 'base64').toString('utf8')
      : Buffer.from(text.replace(/_/g, ' ').replace(/=([0-9a-f]{2})/gi, (_m, h) => String.fromCharCode(parseInt(h, 16))), 'latin1').toString('utf8'),
  );
  assert.match(ccHeader, new RegExp(`王芳 <${cc}>`), 'the copied recipient keeps its name in the sent mail');
  assert.ok(rhtml.indexOf(`Friday works ${tok}`) < rhtml.indexOf('<blockquote'), 'the answer above the quote');

  // The list after the reply: its copy in 已发送 (fetched as the folder opens)
  // names whom it went to (To) and the two messages of the conversation, and
  // the original carries the reply arrow.
  const tree = page.getByRole('tree');
  const openFolder = async (label) => {
    await tree.getByRole('treeitem', { name: label, exact: true }).locator('[data-testid=folder-item]').first().click();
    await page.getByTestId('list-title').filter({ hasText: label }).waitFor();
  };
  await openFolder('已发送');
  await row(`Re: Plan ${tok}`).getByTestId('row-person').filter({ hasText: /^给 Lin Mei \(2\)$/ }).waitFor({ timeout: 60000 });
  await openFolder('收件箱');
  await row(`Plan ${tok}`).getByRole('img', { name: '已回复' }).waitFor();

  // 3. A reload in the middle of typing loses nothing.
  await openCompose();
  const id = await draftOf();
  await body.click();
  await page.keyboard.type(`typed just before the reload ${tok}`);
  await page.reload();
  await body.filter({ hasText: `typed just before the reload ${tok}` }).waitFor();
  await saved();
  const stored = (await s.api(`/api/user-drafts/${id}`)).draft;
  assert.ok(stored.body_html.includes(`typed just before the reload ${tok}`));

  // 4. The empty subject is a blocker: the send waits until "仍然发送".
  await page.getByRole('combobox', { name: '收件人' }).fill('lin@velmo.test,');
  await page.getByTestId('address-chip').filter({ hasText: 'Lin Mei lin@velmo.test' }).waitFor();
  await waitFor(async () => (await s.api(`/api/user-drafts/${id}`)).draft.to_addrs === 'Lin Mei <lin@velmo.test>', { what: 'the typed address saved with its name' });
  await saved();
  await page.getByRole('button', { name: /^发送/ }).click();
  const check = page.getByRole('dialog', { name: '发送前检查' });
  await check.getByText('主题为空').waitFor();
  await check.getByRole('button', { name: '返回修改' }).click();
  await check.waitFor({ state: 'detached' });
  assert.equal((await s.api(`/api/user-drafts/${id}`)).draft.status, 'editing');
  await page.getByRole('button', { name: /^发送/ }).click();
  await check.getByRole('button', { name: '仍然发送' }).click();
  await page.getByText('邮件已发送').waitFor();
  assert.equal((await s.api(`/api/user-drafts/${id}`)).draft.status, 'sent');

  // 5. Schedule, then unschedule; Esc closes and keeps the draft.
  await openCompose();
  const sid = await draftOf();
  await page.getByPlaceholder('邮件主题').fill(`Later ${tok}`);
  await page.getByRole('button', { name: '定时发送' }).click();
  const sched = page.getByRole('dialog', { name: '定时发送' });
  await sched.getByRole('button', { name: '定时发送' }).click();
  await page.getByTestId('scheduled-banner').waitFor();
  let d = (await s.api(`/api/user-drafts/${sid}`)).draft;
  assert.equal(d.status, 'scheduled');
  assert.match(d.send_at, /^\d{4}-\d\d-\d\dT\d\d:00:00$/);
  await page.getByRole('button', { name: '取消定时' }).click();
  await page.getByTestId('scheduled-banner').waitFor({ state: 'detached' });
  d = (await s.api(`/api/user-drafts/${sid}`)).draft;
  assert.equal(d.status, 'editing');
  assert.equal(d.send_at, null);
  await page.keyboard.press('Escape');
  await workbench.waitFor({ state: 'detached' });
  const editing = (await s.api('/api/user-drafts?status=editing')).drafts;
  assert.ok(editing.some((x) => x.id === sid && x.subject === `Later ${tok}`), 'the closed draft is kept');

  // 6. Contacts show the address the sync collected; a sender moves from the white list to the black list.
  await page.getByRole('button', { name: '通讯录' }).click();
  await page.getByTestId('contact-row').filter({ hasText: 'lin@velmo.test' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '发件人名单' }).click();
  const spam = `spam-${tok}@velmo.test`;
  await page.getByLabel('邮箱地址或域名').fill(spam);
  await page.getByLabel('加入名单').selectOption('whitelist');
  await page.getByRole('button', { name: '添加' }).click();
  await page.getByTestId('list-whitelist').getByText(spam).waitFor();
  await page.getByLabel(`将 ${spam} 移到`).selectOption('blacklist');
  await page.getByText(`已将 ${spam} 从白名单移到黑名单`).waitFor();
  await page.getByTestId('list-blacklist').getByText(spam).waitFor();
  const lists = await s.api('/api/sender-lists');
  assert.ok(lists.blacklist.includes(spam) && !lists.whitelist.includes(spam));

  s.assertClean();
  console.log('compose: ok');
} finally {
  await s.close();
  await imap.close();
}
