// The desktop shortcut and the update check in Chromium against the real
// binary: the one-time offer creates the shortcut (under a private data home),
// shows once and never again; settings → 关于 shows it installed, removes it,
// and says when the update check is off (it is off here: no test reaches the
// real release feed).
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openSession } from './lib/session.mjs';

const home = mkdtempSync(join(tmpdir(), 'velmo-xdg-'));
const s = await openSession({ shortcutOffer: true, velmoEnv: { XDG_DATA_HOME: home } });
const { page } = s;
const entry = join(home, 'applications', 'velmo.desktop');

try {
  await s.api('/api/settings', { method: 'PUT', body: { update_check_enabled: false } });
  const offer = page.getByTestId('shortcut-offer');
  await offer.waitFor();
  await offer.getByRole('button', { name: '创建快捷方式' }).click();
  await offer.waitFor({ state: 'detached' });
  assert.ok(existsSync(entry), 'the desktop entry was written');
  const st = await s.api('/api/desktop-shortcut');
  assert.equal(st.installed, true);
  assert.equal(st.banner, false);

  // Shown once: a reload brings no offer back.
  await page.reload();
  await page.getByRole('button', { name: '设置' }).first().waitFor();
  assert.equal(await page.getByTestId('shortcut-offer').count(), 0);

  await page.goto(`${s.velmo.url}/#/settings/about`);
  const section = page.getByTestId('shortcut-section');
  await section.getByText('已安装').waitFor();
  await section.getByRole('button', { name: '移除' }).click();
  await section.getByRole('button', { name: '创建快捷方式' }).waitFor();
  assert.ok(!existsSync(entry), 'the desktop entry was removed');

  await page.getByTestId('update-status').getByText('已关闭自动检查更新').waitFor();

  s.assertClean();
  console.log('ok: shortcut_update: offer shown once creates the shortcut, removed from settings, update check shown');
} finally {
  await s.close();
  rmSync(home, { recursive: true, force: true });
}
