// Walks every screen of the built front end against the stub service in
// Debian's Chromium, saves a screenshot of each, reports console errors and
// measures when the message list first paints. Not shipped; needs
// tests/e2e/node_modules (npm ci there) and a built dist/.
//
//   node dev/screens.mjs [out-dir] [WIDTHxHEIGHT]
import { mkdirSync } from 'node:fs';
import { startStub } from './stub-server.mjs';
import { launchBrowser } from '../../tests/e2e/lib/browser.mjs';

const out = process.argv[2] ?? '/tmp/velmo-screens';
mkdirSync(out, { recursive: true });
const stub = await startStub({ scenario: 'main', emails: 100000 });
const base = `http://127.0.0.1:${stub.port}`;
const browser = await launchBrowser();
const page = await browser.context.newPage();
const [width, height] = (process.argv[3] ?? '1440x900').split('x').map(Number);
await page.setViewportSize({ width, height });
const problems = [];
page.on('console', (m) => {
  if (m.type() === 'error' || m.type() === 'warning') problems.push(`${m.type()}: ${m.text()}`);
});
page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));

const shot = async (name) => {
  await page.waitForTimeout(250);
  await page.screenshot({ path: `${out}/${name}.png` });
  console.log(`saved ${name}.png`);
};
const reset = (q) => fetch(`${base}/__stub/reset?${q}`, { method: 'POST' });

try {
  // First paint of the list, averaged over a few fresh loads.
  const paints = [];
  for (let i = 0; i < 5; i++) {
    await page.goto(`${base}/`, { waitUntil: 'load' });
    await page.waitForSelector('[data-testid=message-row]');
    await page.waitForFunction(() => performance.getEntriesByName('velmo:list-painted').length > 0);
    paints.push(await page.evaluate(() => performance.getEntriesByName('velmo:list-painted')[0].startTime));
  }
  paints.sort((a, b) => a - b);
  console.log(`list first paint (ms since navigation): ${paints.map((p) => p.toFixed(0)).join(', ')}; median ${paints[2].toFixed(0)}`);
  await shot('01-main');

  // Scroll through the 100,000-row list and time the frames.
  const frames = await page.evaluate(async () => {
    const el = document.querySelector('[data-testid=message-list]');
    const times = [];
    let last = performance.now();
    for (let i = 0; i < 240; i++) {
      el.scrollTop += 4000;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      times.push(now - last);
      last = now;
    }
    times.sort((a, b) => a - b);
    return { median: times[times.length >> 1], p95: times[Math.floor(times.length * 0.95)], max: times[times.length - 1], top: el.scrollTop };
  });
  console.log(`scroll frames over 240 steps of 4000px: median ${frames.median.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, max ${frames.max.toFixed(1)} ms`);
  await page.waitForTimeout(600);
  await shot('02-scrolled');
  await page.evaluate(() => {
    document.querySelector('[data-testid=message-list]').scrollTop = 0;
  });
  await page.waitForTimeout(300);

  // Reading pane with blocked images, then shown.
  await page.locator('[data-testid=message-row]').nth(0).click();
  await page.waitForSelector('[data-testid=blocked-images-bar]');
  await shot('03-reading-blocked');
  await page.getByRole('button', { name: '显示图片' }).click();
  await page.waitForSelector('[data-testid=blocked-images-bar]', { state: 'detached' });
  await shot('04-reading-images');
  await page.getByRole('button', { name: /预览 季度报告/ }).click();
  await shot('05-attachment-preview');
  await page.keyboard.press('Escape');

  // Keyboard: move down, open, star.
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('j');
  await page.keyboard.press('j');
  await page.keyboard.press('Enter');
  await page.keyboard.press('s');
  await shot('06-keyboard');

  // Hover actions on a row.
  await page.locator('[data-testid=message-row]').nth(3).hover();
  await shot('06b-row-hover');

  // Multi-select and a batch archive, gone at once with an undo offer.
  const boxes = page.locator('[data-testid=message-row] input[type=checkbox]');
  await boxes.nth(2).click();
  await boxes.nth(3).click();
  await boxes.nth(4).click();
  await shot('07-selection');
  await page.getByRole('toolbar', { name: '批量操作' }).getByRole('button', { name: '归档' }).click();
  await page.getByRole('button', { name: '撤销' }).waitFor();
  await shot('08-batch-undo');
  await page.waitForTimeout(3000);

  // Filters and search.
  await page.getByRole('button', { name: '未读', exact: true }).click();
  await page.getByLabel('分类').selectOption('work');
  await page.getByLabel('时间范围').selectOption('custom');
  await page.waitForTimeout(400);
  await shot('09-filters');
  await page.getByRole('button', { name: '清除筛选' }).click();
  await page.keyboard.press('/');
  await page.keyboard.type('进展');
  await page.waitForTimeout(600);
  await shot('10-search');
  await page.getByRole('searchbox').fill('');

  // Help, notifications, folder menu.
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('?');
  await shot('11-help');
  await page.keyboard.press('Escape');
  await page.getByTestId('notification-bell').click();
  await shot('12-notifications');
  await page.getByTestId('notification-bell').click();
  await page.getByRole('treeitem', { name: '项目' }).first().hover();
  await page.getByRole('button', { name: '管理文件夹 项目' }).click();
  await shot('13-folder-menu');
  await page.getByRole('menuitem', { name: '重命名…' }).click();
  await shot('14-rename-folder');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '管理文件夹 收件箱' }).first().click({ force: true });
  await shot('15-inbox-guard');
  await page.keyboard.press('Escape');

  // Settings.
  await page.getByRole('button', { name: '设置' }).click();
  const poll = page.getByLabel('自动收信间隔（分钟）');
  await poll.fill('61');
  await poll.press('Enter');
  await page.waitForSelector('text=应小于等于 60');
  await shot('16-settings-general');
  await page.getByRole('button', { name: '邮箱账号' }).click();
  await page.getByRole('button', { name: '编辑' }).first().click();
  await shot('17-settings-accounts');
  await page.getByRole('button', { name: '删除账号' }).click();
  await shot('17b-delete-account');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '添加账号' }).first().click();
  await page.getByRole('dialog').getByLabel('邮箱地址').fill('new@163.com');
  await shot('17c-add-account');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'AI 配置', exact: true }).click();
  await page.getByRole('button', { name: '编辑' }).first().click();
  await page.getByRole('button', { name: '获取模型列表' }).click();
  await page.getByRole('button', { name: '测试连接' }).click();
  await page.waitForSelector('[data-testid=ai-test-result]');
  await shot('18-settings-ai');
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: '关于' }).click();
  await page.waitForFunction(() => document.querySelector('[data-testid=about-data-dir]')?.textContent.startsWith('/'));
  await shot('19-settings-about');

  // Compact interface text.
  await page.getByRole('button', { name: '通用' }).click();
  await page.getByLabel('界面字号').selectOption('compact');
  await page.getByLabel('邮件列表密度').selectOption('compact');
  await page.getByRole('button', { name: '关闭设置' }).click();
  await page.locator('[data-testid=message-row]').nth(1).click();
  await shot('19b-compact');

  // First run.
  await reset('scenario=welcome');
  await page.goto(`${base}/`);
  await page.getByLabel('邮箱地址').fill('someone@company.example');
  await page.waitForSelector('[data-testid=provider-note]');
  await shot('20-welcome-probed');
  await page.getByLabel('邮箱地址').fill('someone@qq.com');
  await page.getByLabel('密码或授权码').fill('wrong');
  await page.getByRole('button', { name: '测试连接' }).click();
  await page.waitForSelector('[data-testid=account-test-result]');
  await shot('21-welcome-preset');
  await page.getByLabel('邮箱地址').fill('someone@nowhere.example');
  await page.waitForSelector('[data-testid=server-fields]');
  await shot('22-welcome-manual');

  // Reload offer.
  await reset('scenario=main&emails=300&build=stale');
  await page.goto(`${base}/`);
  await page.waitForSelector('[data-testid=reload-offer]');
  await shot('23-reload-offer');
} finally {
  console.log(problems.length ? `console problems:\n  ${problems.join('\n  ')}` : 'console: no errors or warnings');
  await browser.close();
  await stub.close();
}
