// Starts the real velmo binary for a browser test: a free port, a temporary
// data directory, and a health wait. The browser gets in the way a user's does:
// the launcher "opens" its launch page (a local file that posts a one-time
// ticket) through an xdg-open stand-in that records the page's address, and
// the test navigates there first (launchUrl, then waitLaunched). Node-side
// calls read the access token file, as a script of the same user would; the
// token changes at every start, so `cookie` is read after this one began.
// Returns { url, launchUrl, cookie, port, dataDir, output(), stop() }.
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from './browser.mjs';

// `binary`: another copy of the program (one outside the checkout updates itself).
export async function startVelmo({ env = {}, args = [], binary = process.env.VELMO_BINARY } = {}) {
  if (!binary) throw new Error('VELMO_BINARY is not set');
  const ownDir = mkdtempSync(join(tmpdir(), 'velmo-e2e-'));
  const dataDir = env.VELMO_DATA_DIR ?? join(ownDir, 'data');
  const binDir = join(ownDir, 'bin');
  const opened = join(ownDir, 'opened-url');
  mkdirSync(binDir);
  writeFileSync(join(binDir, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$1" > '${opened}'\n`);
  chmodSync(join(binDir, 'xdg-open'), 0o755);
  const port = await freePort();
  const child = spawn(binary, ['--port', String(port), ...args], {
    env: { ...process.env, VELMO_DATA_DIR: dataDir, ...env, PATH: `${binDir}:${process.env.PATH}` },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  let cookie = '';
  for (;;) {
    try {
      cookie = `velmo_token=${readFileSync(join(dataDir, 'access-token'), 'utf8').trim()}`;
      const res = await fetch(`${url}/api/health`, { headers: { Cookie: cookie } });
      if (res.ok && existsSync(opened)) break;
    } catch {
      // not up yet
    }
    if (child.exitCode !== null || Date.now() > deadline) {
      throw new Error(`velmo did not start:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    launchUrl: readFileSync(opened, 'utf8'),
    cookie,
    port,
    dataDir,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(ownDir, { recursive: true, force: true });
    },
  };
}


// Opens the launch page in `page` and waits until the app's own address has
// replaced it (the session secret is then in the tab's sessionStorage).
export async function openLaunchPage(page, velmo) {
  await page.goto(velmo.launchUrl);
  await page.waitForURL(`${velmo.url}/`);
}
