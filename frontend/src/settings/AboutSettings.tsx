// Version, updates, the desktop shortcut, where Velmo keeps its data, and the
// explicit way to stop it.
import { useAttempt } from '../hooks/useAttempt';
import { useEffect, useState, type ReactNode } from 'react';
import { api, type Health, type SystemPaths } from '../api';
import { Icon } from '../components/Icon';
import { Button, ConfirmDialog } from '../components/ui';
import { ShortcutSection } from '../update/ShortcutSection';
import { UpdateSection } from '../update/UpdateSection';
import { AccessTokenSection } from './AccessTokenSection';

export function AboutSettings({ onQuit }: { onQuit: () => void }) {
  const { fail } = useAttempt();
  const [health, setHealth] = useState<Health | null>(null);
  const [paths, setPaths] = useState<SystemPaths | null>(null);
  const [confirm, setConfirm] = useState(false);

  useEffect(() => {
    api.health().then(setHealth, (err) => fail(err));
    api.paths().then(setPaths, (err) => fail(err));
  }, [fail]);

  return (
    <div className="max-w-2xl space-y-6" data-testid="about-settings">
      <div className="flex items-center gap-4">
        <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-indigo-600 text-white shadow">
          <Icon name="mail" className="h-7 w-7" />
        </div>
        <div>
          <div className="text-lg font-semibold text-gray-900">Velmo</div>
          <div className="text-sm text-gray-500">本地运行的邮件客户端与 AI 助手</div>
        </div>
      </div>
      <dl className="divide-y divide-gray-100 rounded-xl border border-gray-200 text-sm">
        <Row label="版本">
          <span data-testid="about-version">{health ? health.version : '…'}</span>
          {health?.commit ? <span className="ml-2 text-gray-400">({health.commit})</span> : null}
        </Row>
        <Row label="数据库">{health ? (health.db === 'ok' ? '正常' : '异常') : '…'}</Row>
        <Row label="界面版本">
          <code className="text-xs text-gray-600">{__VELMO_BUILD_ID__}</code>
        </Row>
        <Row label="数据目录">
          <code className="break-all text-xs text-gray-700" data-testid="about-data-dir">
            {paths?.data_dir ?? '…'}
          </code>
          {paths?.data_dir_overridden ? <span className="ml-2 text-xs text-gray-400">（由 VELMO_DATA_DIR 指定）</span> : null}
        </Row>
        <Row label="安装目录">
          <code className="break-all text-xs text-gray-700">{paths?.install_dir ?? '…'}</code>
        </Row>
      </dl>
      <UpdateSection />
      <ShortcutSection />
      <AccessTokenSection />
      <div className="rounded-xl border border-gray-200 px-4 py-3">
        <div className="flex items-center gap-4">
          <div className="flex-1">
            <div className="text-sm font-medium text-gray-900">退出 Velmo</div>
            <div className="text-xs text-gray-500">关闭浏览器标签页不会停止后台同步；在这里彻底退出。</div>
          </div>
          <Button variant="danger" onClick={() => setConfirm(true)}>
            <Icon name="power" /> 退出
          </Button>
        </div>
      </div>
      {confirm ? (
        <ConfirmDialog
          title="退出 Velmo"
          confirmLabel="退出"
          danger
          message="退出后，后台同步和提醒都会停止，直到再次启动 Velmo。"
          onClose={() => setConfirm(false)}
          onConfirm={async () => {
            await api.quit();
            onQuit();
          }}
        />
      ) : null}
    </div>
  );
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex gap-4 px-4 py-2.5">
      <dt className="w-20 shrink-0 text-gray-500">{label}</dt>
      <dd className="min-w-0 flex-1 text-gray-900">{children}</dd>
    </div>
  );
}
