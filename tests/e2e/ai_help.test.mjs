// The simpler AI help in Chromium against the real binary, Dovecot and the
// scripted model: a question about two selected messages is answered as it
// streams, with both messages sent as context; writing help in the compose
// editor polishes the body, and the result replaces it only when taken. On a
// small screen the question panel sits beside the message, not over it.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { startModel } from './lib/model.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('ai_help');
const tok = uniqueToken('ah');
const user = newUser('aihelp');

const imap = await Imap.connect(env, user);
await imap.append('INBOX', message({ subject: `Meeting ${tok}`, text: 'Let us meet on Friday at 3pm in room 201.' }));
await imap.append('INBOX', message({ subject: `Agenda ${tok}`, text: '1. Budget 2. Hiring' }));
const model = await startModel();
const s = await openSession({ env });
const { page } = s;

try {
  await addAccount(s, env, user);
  const { profile } = await s.api('/api/ai/profiles', { method: 'POST', body: { name: 'Scripted', base_url: model.baseUrl, model: 'scripted', api_key: 'sk-test' } });
  await s.api(`/api/ai/profiles/${encodeURIComponent(profile.id)}/activate`, { method: 'PUT' });
  await page.goto(s.velmo.url);
  const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });

  // 1. Two messages selected, one question, the answer streamed with both as context.
  await row(`Meeting ${tok}`).click({ modifiers: ['Control'] });
  await row(`Agenda ${tok}`).click({ modifiers: ['Control'] });
  await page.getByTestId('batch-bar').getByRole('button', { name: '问 AI' }).click();
  const panel = page.getByTestId('context-chat');
  await panel.waitFor();
  model.pushPlain({ when: '什么时候开会', text: ['周五', '下午三点，', '在 **201** 室。'] });
  await panel.getByLabel('关于这些邮件的问题').fill('什么时候开会？');
  await panel.getByRole('button', { name: '提问', exact: true }).click();
  const answer = panel.getByTestId('context-answer');
  await answer.filter({ hasText: '周五下午三点，在 201 室。' }).waitFor();
  assert.equal(await answer.locator('strong').textContent(), '201');
  const sent = JSON.stringify(model.requests.find((r) => JSON.stringify(r.messages).includes('什么时候开会')).messages);
  assert.ok(sent.includes(`Meeting ${tok}`) && sent.includes(`Agenda ${tok}`) && sent.includes('room 201'), 'both messages went as context');
  await panel.getByRole('button', { name: '关闭提问面板' }).click();
  await panel.waitFor({ state: 'detached' });

  // 1b. On a 1280×720 screen the panel sits beside the open message: the message
  // keeps a readable width and its reply buttons stay reachable; folded, the
  // message gets its width back.
  await page.setViewportSize({ width: 1280, height: 720 });
  await row(`Meeting ${tok}`).click();
  const pane = page.getByTestId('reading-pane');
  await pane.getByTestId('reading-subject').filter({ hasText: `Meeting ${tok}` }).waitFor();
  await pane.getByRole('button', { name: '问 AI' }).click();
  await panel.waitFor();
  const paneBox = await pane.boundingBox();
  const panelBox = await panel.boundingBox();
  assert.ok(paneBox.x + paneBox.width <= panelBox.x + 1, `the panel does not cover the message (${JSON.stringify({ paneBox, panelBox })})`);
  assert.ok(paneBox.width >= 400, `the message keeps ${paneBox.width}px`);
  for (const name of ['回复', '全部回复', '转发']) {
    const button = pane.getByRole('button', { name, exact: true });
    const box = await button.boundingBox();
    assert.ok(box && box.x >= paneBox.x && box.x + box.width <= paneBox.x + paneBox.width && box.y + box.height <= 720, `${name} is on screen`);
    const onTop = await page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest('button')?.textContent ?? '', [box.x + box.width / 2, box.y + box.height / 2]);
    assert.ok(onTop.includes(name), `${name} is not covered (found "${onTop}")`);
  }
  await panel.getByRole('button', { name: '收起提问面板' }).click();
  await panel.getByRole('button', { name: '展开提问面板' }).waitFor();
  assert.ok((await pane.boundingBox()).width > paneBox.width + 200, 'folded, the panel gives the width back');
  await panel.getByRole('button', { name: '关闭提问面板' }).click();
  await panel.waitFor({ state: 'detached' });
  await page.setViewportSize({ width: 1400, height: 860 });

  // 1c. AI 回复 writes a draft that quotes the message; back in the reader, the
  // message links to the draft waiting for review.
  model.pushPlain({ when: 'room 201', text: [`好的，周五见 ${tok}`] });
  await pane.getByRole('button', { name: 'AI 回复' }).click();
  const workbench = page.getByTestId('workbench');
  await workbench.waitFor();
  await page.getByTestId('compose-body').filter({ hasText: `好的，周五见 ${tok}` }).waitFor();
  await page.getByTestId('compose-body').locator('blockquote', { hasText: 'Let us meet on Friday' }).waitFor();
  assert.equal(await page.getByText('AI 正在起草回复…').count(), 0, 'the waiting notice ended with the draft');
  await page.keyboard.press('Escape');
  await workbench.waitFor({ state: 'detached' });
  const pending = pane.getByTestId('pending-draft');
  await pending.waitFor();
  await pending.getByRole('button', { name: '打开草稿' }).click();
  await page.getByTestId('compose-body').filter({ hasText: `好的，周五见 ${tok}` }).waitFor();
  await page.keyboard.press('Escape');
  await workbench.waitFor({ state: 'detached' });

  // 2. Writing help polishes the whole body; nothing changes until the result is taken.
  await page.getByTestId('compose-button').click();
  const body = page.getByTestId('compose-body');
  await body.waitFor();
  await body.click();
  await page.keyboard.type(`hi team meet friday ${tok}`);
  model.pushPlain({ when: '润色这段文字', text: [`Hi team, let us meet on **Friday**. ${tok}`] });
  await page.getByRole('button', { name: 'AI 写作' }).click();
  const dialog = page.getByRole('dialog', { name: 'AI 写作' });
  await dialog.getByRole('button', { name: '生成', exact: true }).click();
  await dialog.getByTestId('writing-result').filter({ hasText: 'Hi team, let us meet on Friday.' }).waitFor();
  assert.ok((await body.textContent()).includes(`hi team meet friday ${tok}`), 'the body is unchanged before the result is taken');
  const prompt = JSON.stringify(model.requests.find((r) => JSON.stringify(r.messages).includes('润色这段文字')).messages);
  assert.ok(prompt.includes(`hi team meet friday ${tok}`), 'the body went to the model');
  await dialog.getByRole('button', { name: '替换全文' }).click();
  await body.locator('strong', { hasText: 'Friday' }).waitFor();
  assert.ok(!(await body.textContent()).includes('hi team meet friday'));
  await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  const draftId = Number(/#\/compose\/(\d+)/.exec(page.url())?.[1]);
  await waitFor(async () => (await s.api(`/api/user-drafts/${draftId}`)).draft.body_html.includes('<strong>Friday</strong>'), { what: 'the polished body saved' });

  assert.equal(model.left(), 0, 'every scripted reply was used');
  s.assertClean();
  console.log('ok: ai_help: question about two selected messages streamed with both as context; writing help polished the draft body');
} catch (err) {
  console.log(`page text:\n${await page.locator('body').innerText().catch(() => '')}`);
  console.log(`service log tail:\n${s.velmo.output().slice(-3000)}\nproblems:\n${s.problems.join("\n")}`);
  throw err;
} finally {
  await s.close();
  await model.close();
  await imap.close();
}
