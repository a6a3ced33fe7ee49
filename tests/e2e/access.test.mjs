// The browser's credential in Chromium against the real binary. After the
// launch page let the tab in, nothing the page makes the browser send toward
// another port of 127.0.0.1 (a link followed, an image, a form) carries a
// credential, and neither does the tab's reload toward a stranger that took
// Velmo's port after it stopped: the session lives in the tab's
// sessionStorage and goes along only as a header of the page's own requests.
// A tab opened by hand shows the way in; the token is rotated from 设置 and
// the tab that did it keeps working while the old token is refused.
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { openSession, waitFor } from './lib/session.mjs';

// Records every request with its headers; answers a small page or a pixel.
async function listen(port = 0) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { 'Content-Type': req.url.endsWith('.png') ? 'image/png' : 'text/html' });
      res.end(req.url.endsWith('.png') ? '' : '<!doctype html><title>elsewhere</title>');
    });
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  // The browser keeps its connections open: close waits for them otherwise.
  const close = () => new Promise((r) => {
    server.close(r);
    server.closeAllConnections();
  });
  return { port: server.address().port, seen, close };
}

// Fails when any recorded request carried a cookie or one of the secrets.
function assertNoCredential(seen, secrets, where) {
  for (const r of seen) {
    const text = JSON.stringify(r);
    assert.equal(r.headers.cookie, undefined, `${where}: a cookie went along with ${r.method} ${r.url}`);
    for (const [name, value] of Object.entries(secrets)) {
      assert.ok(!text.includes(value), `${where}: the ${name} went along with ${r.method} ${r.url}`);
    }
    assert.ok(!/x-velmo/i.test(Object.keys(r.headers).join(' ')), `${where}: a Velmo header went along`);
  }
}

const s = await openSession();
const { page } = s;
const other = await listen();
let squatter = null;
try {
  const token = readFileSync(join(s.velmo.dataDir, 'access-token'), 'utf8').trim();
  const session = await page.evaluate(() => sessionStorage.getItem('velmo-session'));
  assert.ok(session, 'the launch page left no session in the tab');
  assert.deepEqual(await s.browser.context.cookies(), [], 'the service set a cookie');
  await page.goto(`${s.velmo.url}/#/settings/about`);
  await page.getByTestId('about-settings').waitFor();

  // Toward another port, from the app's own page: an image, a form, a link.
  const elsewhere = `http://127.0.0.1:${other.port}`;
  await page.evaluate((base) => {
    const img = document.createElement('img');
    img.src = `${base}/pixel.png`;
    document.body.append(img);
  }, elsewhere);
  await waitFor(() => other.seen.some((r) => r.url === '/pixel.png'), { what: 'the image request' });
  // The app's policy allows forms only toward itself; whatever the browser
  // does with this one, nothing of the user's may reach the listener.
  s.allow.push(/Content Security Policy directive: "form-action 'self'"/);
  await page.evaluate((base) => {
    const form = document.createElement('form');
    form.method = 'post';
    form.action = `${base}/form`;
    const field = document.createElement('input');
    field.name = 'x';
    field.value = '1';
    form.append(field);
    document.body.append(form);
    form.submit();
  }, elsewhere);
  await page.waitForTimeout(500);
  await page.evaluate((base) => {
    const a = document.createElement('a');
    a.href = `${base}/link`;
    // As links in mail open: a new tab, the app's own tab stays where it is.
    a.target = '_blank';
    a.rel = 'noopener';
    a.id = 'away';
    a.textContent = 'away';
    a.style.cssText = 'position: fixed; top: 0; left: 0; z-index: 99999; background: white';
    document.body.append(a);
  }, elsewhere);
  // Clicked from the page itself: the blocked form may leave the page looking
  // mid-navigation to the driver, and the request is what counts here.
  await page.evaluate(() => document.getElementById('away').click());
  await waitFor(() => other.seen.some((r) => r.url === '/link'), { what: 'the link request' });
  assertNoCredential(other.seen, { token, session }, 'another port');

  // Back in the app: the tab still has its session and works.
  await page.goto(`${s.velmo.url}/#/settings/about`);
  await page.getByTestId('about-settings').waitFor();

  // A tab opened by hand has no session: only the way in.
  const stranger = await s.browser.context.newPage();
  await stranger.goto(s.velmo.url);
  await stranger.getByTestId('need-launch').waitFor();
  assert.match(await stranger.textContent('body'), /需要从 Velmo 打开/);
  await stranger.close();

  // Rotation from 设置: this tab goes on; the old token and session are refused.
  await page.getByTestId('rotate-token').click();
  await page.getByRole('dialog').getByRole('button', { name: '更换' }).click();
  await waitFor(() => readFileSync(join(s.velmo.dataDir, 'access-token'), 'utf8').trim() !== token, { what: 'a new token file' });
  const renewed = await waitFor(async () => {
    const now = await page.evaluate(() => sessionStorage.getItem('velmo-session'));
    return now && now !== session ? now : null;
  }, { what: 'a new session in the tab' });
  const old = await fetch(`${s.velmo.url}/api/health`, { headers: { Cookie: `velmo_token=${token}` } });
  assert.equal(old.status, 401);
  const oldSession = await fetch(`${s.velmo.url}/api/health`, { headers: { 'X-Velmo-Session': session } });
  assert.equal(oldSession.status, 401);
  await page.reload();
  await page.getByTestId('about-settings').waitFor();
  await waitFor(async () => (await page.getByTestId('about-version').textContent()) !== '…', { what: 'the version from the service' });

  // Velmo stops; a stranger takes its port; the tab reloads into it.
  const port = s.velmo.port;
  await s.velmo.stop();
  squatter = await listen(port);
  await page.reload().catch(() => {});
  await waitFor(() => squatter.seen.length > 0, { what: 'the reload to reach the squatter' });
  await page.waitForTimeout(500);
  assertNoCredential(squatter.seen, { token, session, renewed }, 'a squatter on the port');
  console.log('ok: no credential leaves for other ports or a squatter; a bare tab is told how to get in; rotation');
} finally {
  await other.close();
  if (squatter) await squatter.close();
  await s.close();
}
