// Walks the screens against the REAL binary and the test Dovecot with a seeded
// mailbox: saves a screenshot of each, reports console errors, measures the
// message list's first paint (median of 5 fresh loads) and the gzipped size of
// the built JavaScript. Not shipped. Needs a built binary and dist/, the test
// mail servers (scripts/testenv.sh start, VELMO_TESTENV_DIR exported) and
// tests/e2e/node_modules.
//
//   VELMO_BINARY=build/asan/velmo node frontend/dev/real-screens.mjs [out-dir] [messages]
import { mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Imap, message } from '../../tests/e2e/lib/imap.mjs';
import { addAccount, openSession, waitFor } from '../../tests/e2e/lib/session.mjs';
import { findTestenv, newUser } from '../../tests/e2e/lib/testenv.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = process.argv[2] ?? '/tmp/velmo-real-screens';
const count = Number(process.argv[3] ?? 3000);
process.env.VELMO_BINARY ??= resolve(here, '../../build/asan/velmo');
mkdirSync(out, { recursive: true });

const assets = join(here, '../dist/assets');
let gz = 0;
let raw = 0;
for (const f of readdirSync(assets).filter((n) => n.endsWith('.js'))) {
  const b = readFileSync(join(assets, f));
  raw += b.length;
  gz += gzipSync(b, { level: 9 }).length;
}
console.log(`JavaScript in dist: ${(raw / 1024).toFixed(1)} KiB, gzipped ${(gz / 1024).toFixed(1)} KiB`);
// What a page load fetches before anything else: the scripts index.html names
// (entry and module preloads). Chunks loaded on demand (the compose workbench
// with its editor, the contacts pages) are not part of it.
const index = readFileSync(join(here, '../dist/index.html'), 'utf8');
const initial = [...index.matchAll(/(?:src|href)="\/assets\/([^"]+\.js)"/g)].map((m) => m[1]);
const initialGz = initial.reduce((n, f) => n + gzipSync(readFileSync(join(assets, f)), { level: 9 }).length, 0);
console.log(`initial JavaScript (${initial.join(', ')}): gzipped ${(initialGz / 1024).toFixed(1)} KiB`);

const env = await findTestenv();
if (env.why) throw new Error(env.why);
const user = newUser('screens');
const imap = await Imap.connect(env, user);
await imap.create('项目');
await imap.create('项目/2025');
const start = Date.now() - count * 600_000;
const senders = ['老王 <wang@velmo.test>', 'Lin Mei <lin@velmo.test>', '财务部 <finance@velmo.test>', 'GitHub <noreply@velmo.test>'];
const topics = ['季度报告初稿', '周会纪要', 'Invoice for March', '合同修订意见', '下周出差安排', 'Build failed on main'];
await imap.appendAll(
  'INBOX',
  Array.from({ length: count }, (_, i) =>
    message({
      subject: `${topics[i % topics.length]} #${i}`,
      from: senders[i % senders.length],
      date: new Date(start + i * 600_000),
      text: `第 ${i} 封邮件的正文。这里有一些用于预览的文字，足够长，可以看出摘要如何截断。`,
    }),
  ),
);
await imap.append(
  'INBOX',
  message({
    subject: '本周精选：远程图片示例',
    from: 'Newsletter <news@promo.velmo.test>',
    html: '<h2>本周精选</h2><p>下面是一张远程图片：</p><img src="http://img.velmo-e2e.example/banner.png" width="300" height="120" alt="banner"><p>祝阅读愉快。</p>',
  }),
);

const s = await openSession({ env, viewport: { width: 1440, height: 900 } });
const { page } = s;
s.allow.push(/velmo-e2e\.example/);
const shot = async (name) => {
  await page.waitForTimeout(200);
  await page.screenshot({ path: `${out}/${name}.png` });
  console.log(`saved ${name}.png`);
};

try {
  await page.goto(s.velmo.url);
  await page.getByRole('heading', { name: '欢迎使用 Velmo' }).waitFor();
  await shot('00-welcome');
  await page.getByLabel('邮箱地址').fill('someone@192.168.1.5');
  await page.getByTestId('server-fields').waitFor();
  await shot('00b-welcome-manual');

  const t0 = Date.now();
  const account = await addAccount(s, env, user);
  await waitFor(async () => (await s.api(`/api/emails?account_id=${account.id}&folder=INBOX&limit=1`)).total === count + 1, {
    timeout: 600000,
    interval: 1000,
    what: 'the backfill',
  });
  console.log(`first sync of ${count + 1} messages: ${((Date.now() - t0) / 1000).toFixed(1)} s`);

  const paints = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(`${s.velmo.url}/?load=${i}`, { waitUntil: 'load' });
    // Polled from here: waitForFunction evaluates strings in the page, which its CSP refuses.
    await waitFor(() => page.evaluate(() => performance.getEntriesByName('velmo:list-painted').length > 0), { what: 'the list to paint', interval: 50 });
    paints.push(await page.evaluate(() => performance.getEntriesByName('velmo:list-painted')[0].startTime));
  }
  paints.sort((a, b) => a - b);
  console.log(`list first paint (ms since navigation): ${paints.map((p) => p.toFixed(0)).join(', ')}; median ${paints[2].toFixed(0)}`);
  await shot('01-main');

  await page.locator('[data-testid=message-row]', { hasText: '远程图片示例' }).click();
  await page.getByTestId('blocked-images-bar').waitFor();
  await shot('02-reading-blocked');
  await page.getByRole('button', { name: '显示图片' }).click();
  await page.getByTestId('blocked-images-bar').waitFor({ state: 'detached' });
  await shot('03-reading-images');

  await page.getByTestId('message-list').evaluate((el) => {
    el.scrollTop = el.scrollHeight / 2;
  });
  await waitFor(async () => (await page.locator('[data-testid=message-row]').count()) > 3, { what: 'rows mid-list' });
  await shot('04-scrolled');
  await page.getByTestId('message-list').evaluate((el) => {
    el.scrollTop = 0;
  });

  const boxes = page.locator('[data-testid=message-row] input[type=checkbox]');
  await boxes.nth(1).click();
  await boxes.nth(2).click();
  await shot('05-selection');
  await page.getByTestId('batch-bar').getByRole('button', { name: '移动到…' }).click();
  await shot('06-move-dialog');
  await page.keyboard.press('Escape');

  await page.keyboard.press('/');
  await page.keyboard.type('合同修订');
  await page.getByTestId('list-title').filter({ hasText: '搜索' }).waitFor();
  await page.waitForTimeout(400);
  await shot('07-search');
  await page.keyboard.press('Escape');

  await page.getByTestId('message-list').click({ position: { x: 5, y: 5 }, force: true });
  await page.keyboard.press('?');
  await shot('08-help');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: '管理文件夹 项目' }).click();
  await shot('09-folder-menu');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '管理文件夹 收件箱' }).click();
  await shot('10-inbox-guard');
  await page.keyboard.press('Escape');
  await page.getByRole('treeitem', { name: '已发送' }).locator('[data-testid=folder-item]').click();
  await page.getByTestId('list-title').filter({ hasText: '已发送' }).waitFor();
  await shot('11-sent-folder');

  for (const tab of ['general', 'accounts', 'ai', 'about']) {
    await page.goto(`${s.velmo.url}/#/settings/${tab}`);
    await page.getByRole('heading', { level: 2 }).first().waitFor();
    await page.waitForTimeout(300);
    await shot(`12-settings-${tab}`);
  }
  await page.goto(`${s.velmo.url}/#/settings/ai`);
  await page.getByRole('button', { name: '新建配置' }).click();
  await shot('13-ai-profile-dialog');

  await page.goto(`${s.velmo.url}/#/`);
  await page.getByTestId('compose-button').click();
  await page.getByTestId('compose-body').waitFor();
  await page.getByRole('combobox', { name: '收件人' }).fill('lin');
  await page.getByRole('listbox', { name: '联系人建议' }).getByRole('option').first().waitFor();
  await shot('14-compose-suggest');
  await page.keyboard.press('Enter');
  await page.getByPlaceholder('邮件主题').fill('季度报告');
  await page.getByTestId('compose-body').click();
  await page.keyboard.type('王总，附件是本季度的报告初稿，请过目。');
  await page.getByTestId('save-state').filter({ hasText: '已保存' }).waitFor();
  await shot('15-compose');
  await page.getByRole('button', { name: /^发送/ }).click();
  await page.getByRole('dialog', { name: '发送前检查' }).waitFor();
  await shot('16-precheck');
  await page.keyboard.press('Escape');
  await page.keyboard.press('Escape');
  for (const [hash, name] of [['drafts/editing', '17-drafts'], ['contacts', '18-contacts'], ['sender-lists', '19-sender-lists']]) {
    await page.goto(`${s.velmo.url}/#/${hash}`);
    await page.getByRole('region').first().waitFor();
    await page.waitForTimeout(500);
    await shot(name);
  }

  const left = s.problems.filter((p) => !s.allow.some((re) => re.test(p)));
  console.log(left.length ? `console problems:\n${left.join('\n')}` : 'no console problems');
} finally {
  await imap.close();
  await s.close();
}
