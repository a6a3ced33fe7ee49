// Attachments are downloaded from the service's own origin, so a hostile HTML
// or SVG attachment opened in the browser would otherwise run with full access
// to the local API. Checked in Chromium: an HTML attachment (shown inline, as
// text/ types are) and an SVG declared as text/xml (inline too) both try to
// call the API from a script, an event handler and a form; an SVG declared as
// image/svg+xml is only ever downloaded. The call they attempt would record the
// archive decision, so the setting shows whether any of them got through.
//
// A control serves the same HTML from a plain origin without the policy, where
// its script does reach the server: the payload is live, the policy is what
// stops it. The attachment still displays: text, inline styles, data: images.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { launchBrowser } from './lib/browser.mjs';
import { openLaunchPage, startVelmo } from './lib/velmo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.VELMO_SOURCE_DIR ?? resolve(here, '../..');
const buildDir = process.env.VELMO_BUILD_DIR ?? join(sourceDir, 'build/asan');
const seedTool = join(buildDir, 'tests/mail_seed_tool');
if (!existsSync(seedTool)) throw new Error(`${seedTool} is missing; build the tests first`);

const ATTACK = `fetch('/api/emails/archived_dismiss', {method: 'POST'})`;
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const HTML = `<!doctype html><html><head><meta charset="utf-8"><title>original</title></head><body>
<p id="text" style="color: rgb(0, 128, 0)">附件正文 visible</p>
<img id="pic" src="${PIXEL}">
<script>document.title = 'pwned'; ${ATTACK};</script>
<img src="/no-such-image.png" onerror="document.title = 'pwned by handler'; ${ATTACK}">
<form id="f" method="POST" action="/api/emails/archived_dismiss"><button id="b">go</button></form>
</body></html>`;
const SVG = `<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10" onload="${ATTACK.replace(/'/g, '&apos;')}">
<script>document.title = 'pwned'; ${ATTACK};</script><rect width="10" height="10"/></svg>`;

function seed(dataDir) {
  const recipe = {
    subject: 'hostile attachments',
    settings: { archive_migrate_done: 0 },
    attachments: [
      { filename: 'page.html', mime: 'text/html', content: HTML },
      { filename: 'drawing.xml', mime: 'text/xml', content: SVG },
      { filename: 'drawing.svg', mime: 'image/svg+xml', content: SVG },
    ],
  };
  const run = spawnSync(seedTool, [], {
    input: JSON.stringify(recipe), encoding: 'utf8', env: { ...process.env, VELMO_DATA_DIR: dataDir },
  });
  if (run.status !== 0) throw new Error(`mail_seed_tool failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

// The decision the attachments try to record: still open unless one got through.
async function decisionOpen(velmo) {
  const res = await fetch(`${velmo.url}/api/emails/archived_pending`, { headers: { Cookie: velmo.cookie } });
  return (await res.json()).done === false;
}

const dataDir = mkdtempSync(join(tmpdir(), 'velmo-e2e-csp-'));
const { email_id: emailId, attachments: [htmlId, xmlId, svgId] } = seed(dataDir);
const velmo = await startVelmo({ env: { VELMO_DATA_DIR: dataDir } });
const control = { posts: 0 };
const controlServer = http.createServer((req, res) => {
  if (req.method === 'POST') control.posts += 1;
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(req.method === 'GET' && req.url === '/page.html' ? HTML : '');
});
await new Promise((r) => controlServer.listen(0, '127.0.0.1', r));
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  const consoleLines = [];
  page.on('console', (m) => consoleLines.push(m.text()));
  await openLaunchPage(page, velmo);  // a session, as the launcher gives it
  // The addresses the page gets: signed for a few minutes, since a tab opened
  // on an attachment sends no header.
  const detail = await (await fetch(`${velmo.url}/api/emails/${emailId}`, { headers: { Cookie: velmo.cookie } })).json();
  const signed = new Map(detail.attachments.map((a) => [a.id, a.download_url]));
  const download = (id, inline) => `${velmo.url}${signed.get(id)}${inline ? '&inline=1' : ''}`;

  // The HTML attachment, inline.
  const res = await page.goto(download(htmlId, true));
  assert.equal(res.headers()['content-security-policy'],
    "sandbox; default-src 'none'; img-src data:; style-src 'unsafe-inline'");
  assert.equal(res.headers()['x-content-type-options'], 'nosniff');
  assert.match(res.headers()['content-disposition'], /^inline; filename="page.html"/);
  await page.waitForTimeout(500);
  assert.equal(await page.title(), 'original');
  assert.match(await page.textContent('#text'), /附件正文/);
  assert.equal(await page.$eval('#text', (el) => getComputedStyle(el).color), 'rgb(0, 128, 0)');
  assert.equal(await page.$eval('#pic', (el) => el.naturalWidth), 1);
  assert.equal(await page.evaluate(() => self.origin), 'null');
  assert.ok(consoleLines.some((l) => l.includes('Blocked script execution')), consoleLines.join('\n'));
  await page.click('#b').catch(() => {});  // a form in a sandbox without allow-forms does not submit
  await page.waitForTimeout(300);
  assert.ok(await decisionOpen(velmo), 'the HTML attachment reached the API');

  // SVG declared as text/xml: shown, still inert.
  consoleLines.length = 0;
  await page.goto(download(xmlId, true));
  await page.waitForTimeout(500);
  assert.notEqual(await page.title(), 'pwned');
  assert.equal(await page.evaluate(() => document.documentElement.localName), 'svg');
  assert.ok(await decisionOpen(velmo), 'the text/xml SVG reached the API');

  // SVG declared as image/svg+xml: downloaded even when asked inline.
  const [file] = await Promise.all([
    page.waitForEvent('download'),
    page.goto(download(svgId, true)).catch(() => {}),
  ]);
  assert.equal(file.suggestedFilename(), 'drawing.svg');
  assert.ok(await decisionOpen(velmo), 'the SVG download reached the API');

  // Control: the same HTML from a plain origin runs its script.
  await page.goto(`http://127.0.0.1:${controlServer.address().port}/page.html`);
  await page.waitForTimeout(300);
  assert.equal(await page.title(), 'pwned by handler');
  assert.ok(control.posts >= 1, 'the control page did not run its script');
  console.log('ok: hostile HTML and SVG attachments stay inert');
} finally {
  await browser.close();
  await new Promise((r) => controlServer.close(r));
  await velmo.stop();
  rmSync(dataDir, { recursive: true, force: true });
}
