// The one-click update in Chromium against a copy of the real binary and a
// loopback HTTPS release feed, up to the restart: settings → 关于 reports the
// newer release, "一键更新" downloads the asset, checks its published digest
// and puts it in place of the program, and the page then offers the restart.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openSession } from './lib/session.mjs';
import { requireTestenv } from './lib/testenv.mjs';
import { startVelmo } from './lib/velmo.mjs';

const env = await requireTestenv('update');
const dir = mkdtempSync(join(tmpdir(), 'velmo-update-'));
// A copy outside the source checkout counts as a packaged program.
const exe = join(dir, 'bin', 'velmo');
mkdirSync(join(dir, 'bin'));
copyFileSync(process.env.VELMO_BINARY, exe);
chmodSync(exe, 0o755);
const dataDir = join(dir, 'data');

const asset = randomBytes(256 * 1024);
const feed = https.createServer(
  { cert: readFileSync(join(env.dir, 'certs', 'server-chain.crt')), key: readFileSync(join(env.dir, 'certs', 'server.key')) },
  (req, res) => {
    const base = `https://127.0.0.1:${feed.address().port}`;
    if (req.url === '/feed') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        tag_name: 'v99.0.0',
        html_url: `${base}/release`,
        assets: [{ name: 'velmo-linux-x64', browser_download_url: `${base}/asset`, digest: `sha256:${createHash('sha256').update(asset).digest('hex')}` }],
      }));
    } else if (req.url === '/asset') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': asset.length });
      res.end(asset);
    } else {
      res.writeHead(404);
      res.end();
    }
  },
);
await new Promise((r) => feed.listen(0, '127.0.0.1', r));

// The feed's address is a setting only tests change: written into the
// database after a first start has made it.
const first = await startVelmo({ env: { VELMO_DATA_DIR: dataDir } });
await first.stop();
const setting = (key, value) =>
  execFileSync('python3', ['-c', `import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute("INSERT OR REPLACE INTO settings(key, value, updated_at) VALUES(?, ?, datetime('now'))", (sys.argv[2], sys.argv[3])); c.commit()`, join(dataDir, 'velmo.db'), key, JSON.stringify(value)]);
setting('update_feed_url', `https://127.0.0.1:${feed.address().port}/feed`);
setting('auto_update_enabled', false);

const s = await openSession({ env, binary: exe, velmoEnv: { VELMO_DATA_DIR: dataDir } });
const { page } = s;
try {
  await page.goto(`${s.velmo.url}/#/settings/about`);
  const section = page.getByTestId('update-section');
  await section.getByTestId('update-status').getByText('有新版本 v99.0.0').waitFor();
  await section.getByRole('button', { name: '一键更新' }).click();
  await section.getByRole('button', { name: '重启以完成更新' }).waitFor({ timeout: 60000 });
  await section.getByText('新版本 99.0.0 已就绪').waitFor();
  assert.ok(readFileSync(exe).equals(asset), 'the checked download took the program\'s place');

  s.assertClean();
  console.log('ok: update: newer release shown, downloaded, checked and put in place, restart offered');
} finally {
  await s.close();
  await new Promise((r) => feed.close(r));
  rmSync(dir, { recursive: true, force: true });
}
