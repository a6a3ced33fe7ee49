// Starts the real velmo binary for a browser test: a free port, a temporary
// data directory, and a health wait. Returns { url, port, dataDir, stop() }.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freePort } from './browser.mjs';

export async function startVelmo({ env = {}, args = [] } = {}) {
  const binary = process.env.VELMO_BINARY;
  if (!binary) throw new Error('VELMO_BINARY is not set');
  const dataDir = mkdtempSync(join(tmpdir(), 'velmo-e2e-'));
  const port = await freePort();
  const child = spawn(binary, ['--no-browser', '--port', String(port), ...args], {
    env: { ...process.env, VELMO_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30000;
  for (;;) {
    try {
      const res = await fetch(`${url}/api/health`);
      if (res.ok) break;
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
    port,
    dataDir,
    output: () => output,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((r) => child.once('exit', r));
      }
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}
