// Organising a real mailbox in Chromium: the folder tree as the server
// describes it (special folders by their role, not their name), a folder
// synced when it is opened, folder create/rename/delete with the guards on
// system folders, keyboard navigation, a long list whose scroll bar jumps far
// without fetching every page on the way, and a batch move that runs as a
// background job while the rows leave at once. Effects are checked on the server.
import assert from 'node:assert/strict';
import { Imap, message } from './lib/imap.mjs';
import { addAccount, openSession, waitFor } from './lib/session.mjs';
import { newUser, requireTestenv, uniqueToken } from './lib/testenv.mjs';

const env = await requireTestenv('organise');
const tok = uniqueToken('or');
const user = newUser('organise');
const COUNT = 1200;
// The list's settle time (frontend/src/lib/listStore.ts): a far jump is fetched once the
// window has stood still this long.
const SETTLE_MS = 150;
const bulk = (i) => `Bulk ${String(i).padStart(4, '0')} ${tok}`;

const imap = await Imap.connect(env, user);
await imap.create('Clients');
const start = Date.now() - COUNT * 60_000;
await imap.appendAll(
  'INBOX',
  Array.from({ length: COUNT }, (_, i) => message({ subject: bulk(i), from: `Peer ${i % 37} <p${i % 37}@velmo.test>`, date: new Date(start + i * 60_000), text: `row ${i}` })),
);
await imap.append('Clients', message({ subject: `Client kickoff ${tok}`, text: 'hello' }));

const s = await openSession({ env });
const { page } = s;
const rows = page.getByTestId('message-row');
const row = (subject) => page.locator('[data-testid=message-row]', { hasText: subject });
const tree = page.getByRole('tree');
const folderItem = (label) => tree.getByRole('treeitem', { name: label, exact: true });
const openFolder = async (label) => {
  await folderItem(label).locator('[data-testid=folder-item]').first().click();
  await page.getByTestId('list-title').filter({ hasText: label }).waitFor();
};

try {
  const account = await addAccount(s, env, user);
  // The first sync takes the newest messages; the history backfill the rest.
  const t0 = Date.now();
  await waitFor(async () => (await s.api(`/api/emails?account_id=${account.id}&folder=INBOX&limit=1`)).total === COUNT, {
    timeout: 240000,
    interval: 500,
    what: 'the backfill of INBOX',
  });
  console.log(`synced ${COUNT} messages in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await page.goto(s.velmo.url);
  await page.getByTestId('list-total').filter({ hasText: `共 ${COUNT.toLocaleString('zh-CN')} 个会话` }).waitFor();

  // Special folders are labelled from their special use; Dovecot announces
  // "Archive" as \Archive, so it is the account's archive folder.
  const labels = await tree.locator('[data-testid=folder-item]').evaluateAll((els) => els.map((e) => `${e.textContent.trim()}=${e.title}`));
  for (const want of ['收件箱=INBOX', '草稿箱=Drafts', '已发送=Sent', '垃圾邮件=Junk', '已删除=Trash', '归档=Archive', 'Clients=Clients']) {
    assert.ok(labels.some((l) => l.startsWith(want.split('=')[0]) && l.endsWith(`=${want.split('=')[1]}`)), `${want} in ${labels}`);
  }
  assert.ok(!labels.some((l) => l.endsWith('=Archived')), `no second archive folder: ${labels}`);

  // Opening a folder syncs it: mail that reached it after the first sync shows up.
  await imap.append('Clients', message({ subject: `Client follow-up ${tok}`, text: 'again' }));
  await openFolder('Clients');
  await row(`Client follow-up ${tok}`).waitFor({ timeout: 60000 });

  // Folder management through the menus, checked on the server.
  const temp = `Temp${tok}`;
  await page.getByRole('button', { name: '账号菜单' }).click();
  await page.getByRole('menuitem', { name: '新建文件夹…' }).click();
  await page.getByLabel('文件夹名称').fill(temp);
  await page.getByRole('button', { name: '创建', exact: true }).click();
  await folderItem(temp).waitFor();
  assert.ok((await imap.folders()).includes(temp));
  await page.getByRole('button', { name: `管理文件夹 ${temp}` }).click();
  await page.getByRole('menuitem', { name: '重命名…' }).click();
  await page.getByLabel('新名称').fill(`${temp}b`);
  await page.getByRole('button', { name: '重命名', exact: true }).click();
  await folderItem(`${temp}b`).waitFor();
  await waitFor(async () => {
    const names = await imap.folders();
    return names.includes(`${temp}b`) && !names.includes(temp);
  }, { what: 'the rename on the server' });
  await page.getByRole('button', { name: `管理文件夹 ${temp}b` }).click();
  await page.getByRole('menuitem', { name: '删除…' }).click();
  await page.getByRole('dialog').getByRole('button', { name: '删除', exact: true }).click();
  await folderItem(`${temp}b`).waitFor({ state: 'detached' });
  assert.ok(!(await imap.folders()).includes(`${temp}b`));
  // System folders cannot be renamed or deleted, and the menu says why.
  for (const [label, guard] of [['收件箱', '收件箱不可改名或删除'], ['已发送', '系统文件夹不可改名或删除']]) {
    await page.getByRole('button', { name: `管理文件夹 ${label}` }).click();
    const menu = page.getByRole('menu');
    assert.ok(await menu.getByRole('menuitem', { name: '重命名…' }).isDisabled());
    assert.ok(await menu.getByRole('menuitem', { name: '删除…' }).isDisabled());
    await menu.getByText(guard).waitFor();
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'detached' });
  }

  // Keyboard: j/k move the cursor, Enter opens, u toggles read, ? shows help.
  await openFolder('收件箱');
  await page.getByTestId('list-total').filter({ hasText: `共 ${COUNT.toLocaleString('zh-CN')} 个会话` }).waitFor();
  const cursorText = () => page.locator('[data-testid=message-row][aria-current=true]').textContent();
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  assert.match(await cursorText(), new RegExp(bulk(COUNT - 2)));
  await page.keyboard.press('k');
  assert.match(await cursorText(), new RegExp(bulk(COUNT - 1)));
  await page.keyboard.press('Enter');
  await page.getByTestId('reading-subject').filter({ hasText: bulk(COUNT - 1) }).waitFor();
  await waitFor(async () => (await row(bulk(COUNT - 1)).getAttribute('data-unread')) === 'false', { what: 'opened message read' });
  await page.keyboard.press('u');
  await waitFor(async () => (await row(bulk(COUNT - 1)).getAttribute('data-unread')) === 'true', { what: 'u marks it unread' });
  await waitFor(async () => !(await imap.flags('INBOX', bulk(COUNT - 1))).includes('\\Seen'), { what: 'unread on the server' });
  await page.keyboard.press('?');
  await page.getByRole('dialog', { name: '键盘快捷键' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('dialog').waitFor({ state: 'detached' });

  // The scroll bar dragged from the top to near the end, one position per
  // frame: only the pages where it stops are fetched.
  const offsets = [];
  const onRequest = (r) => {
    const u = new URL(r.url());
    if (u.pathname === '/api/threads') offsets.push(Number(u.searchParams.get('offset') ?? 0));
  };
  page.on('request', onRequest);
  const rowHeight = await rows.first().evaluate((e) => e.getBoundingClientRect().height);
  // Each position is held for one frame; how long that frame really took is
  // recorded, because a loaded machine may hold the thumb still for longer than
  // the list's settle time, and there a fetch is the right answer.
  const { stop, rests } = await page.getByTestId('message-list').evaluate(async (el, settleMs) => {
    const end = (el.scrollHeight - el.clientHeight) * 0.9;
    const rests = [];
    for (let i = 1; i <= 20; i++) {
      el.scrollTop = (end * i) / 20;
      const t0 = performance.now();
      await new Promise((r) => requestAnimationFrame(() => r()));
      if (performance.now() - t0 >= settleMs * 0.8) rests.push(el.scrollTop);
    }
    return { stop: el.scrollTop, rests };
  }, SETTLE_MS);
  const firstVisible = Math.floor(stop / rowHeight);
  await page.locator(`[data-testid=message-row]`, { hasText: bulk(COUNT - 1 - firstVisible - 2) }).waitFor();
  page.off('request', onRequest);
  const pageOf = (o) => Math.floor(o / 100);
  const stopPage = pageOf(firstVisible);
  // The page the drag starts from may be fetched again as well: a sync that
  // finishes just before the drag (the folder opened above, a new-mail
  // notification) refreshes the rows on screen. A list that follows the thumb
  // page by page fetches every page in between; pages where a slow frame held
  // the thumb still past the settle time may be fetched, most others never.
  const near = (o, p) => Math.abs(pageOf(o) - p) <= 1;
  const rested = rests.map((top) => pageOf(Math.floor(top / rowHeight)));
  const startOrStop = (o) => pageOf(o) === 0 || near(o, stopPage) || rested.some((p) => near(o, p));
  const between = new Set(offsets.filter((o) => !startOrStop(o)).map(pageOf));
  const passedOver = Math.max(stopPage - 2, 1);
  assert.ok(
    offsets.some((o) => near(o, stopPage)) && between.size * 2 < passedOver,
    `pages fetched on the way: ${offsets} (stopped on page ${stopPage}, slow frames on pages ${rested})`,
  );

  // A batch move: shift-click selects a range; the rows leave at once while
  // the move runs as a job on the server, and 撤销 would put them back.
  await page.getByTestId('message-list').evaluate((el) => {
    el.scrollTop = 0;
  });
  await row(bulk(COUNT - 1)).waitFor();
  await row(bulk(COUNT - 1)).getByRole('checkbox').click();
  // The range starts where the first click landed: wait until the list shows it
  // (a refresh of the top page after the scroll back may redraw the rows).
  await page.getByTestId('batch-bar').filter({ hasText: '已选择 1 个会话' }).waitFor();
  await row(bulk(COUNT - 5)).getByRole('checkbox').click({ modifiers: ['Shift'] });
  await page.getByTestId('batch-bar').filter({ hasText: '已选择 5 个会话' }).waitFor();
  await page.getByTestId('batch-bar').getByRole('button', { name: '移动到…' }).click();
  const dialog = page.getByRole('dialog', { name: '移动 5 封邮件到…' });
  await dialog.getByRole('option', { name: 'Clients' }).click();
  await dialog.getByRole('button', { name: '移动', exact: true }).click();
  await row(bulk(COUNT - 1)).waitFor({ state: 'detached', timeout: 1000 });
  await page.getByRole('status').filter({ hasText: '已将 5 封邮件移动到「Clients」' }).getByRole('button', { name: '撤销' }).waitFor();
  await page.getByTestId('list-total').filter({ hasText: `共 ${(COUNT - 5).toLocaleString('zh-CN')} 个会话` }).waitFor();
  await waitFor(async () => (await imap.count('Clients')) === 7 && (await imap.count('INBOX')) === COUNT - 5, { what: 'the five moved on the server' });
  const { emails: moved } = await s.api(`/api/emails?account_id=${account.id}&folder=Clients&limit=20`).then((r) => ({ emails: r.items }));
  assert.equal(moved.filter((e) => e.subject.startsWith('Bulk')).length, 5);

  s.assertClean();
  console.log('ok: organise: folder tree, folder sync on open, folder management, keyboard, scroll jump, batch move');
} finally {
  await imap.close();
  await s.close();
}
