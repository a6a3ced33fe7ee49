// Settings → 关于: the update check, the one-click update with its download
// progress, and the restart into the new version, after which this page
// waits for the service to answer again on the same address: the new process
// opens a tab of its own (it starts with a new access token), so this one
// only says so.
// Installations owned by a package manager get the command to run instead.
import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../api';
import { errorMessage } from '../api/client';
import { updateApi, type UpdateApplyState, type UpdateCheck } from '../api/update';
import { Icon, Spinner } from '../components/Icon';
import { Button } from '../components/ui';
import { checkStatus } from './checkStatus';
import { pagePort, waitForRestart } from './restart';

const POLL_MS = 1000;
const RUNNING = new Set(['downloading', 'verifying', 'staging']);

const PHASE_TEXT: Record<string, string> = {
  downloading: '正在下载新版本',
  verifying: '正在校验',
  staging: '正在安装',
};

export function UpdateSection() {
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [state, setState] = useState<UpdateApplyState | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [restart, setRestart] = useState<'idle' | 'waiting' | 'timeout' | 'relaunched'>('idle');
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  const loadState = useCallback(async () => {
    try {
      const s = await updateApi.updateState();
      if (alive.current) setState(s);
      return s;
    } catch (err) {
      if (alive.current) setError(errorMessage(err));
      return null;
    }
  }, []);

  const runCheck = useCallback(async (force: boolean) => {
    setChecking(true);
    setError(null);
    try {
      const c = await updateApi.updateCheck(force);
      if (alive.current) setCheck(c);
    } catch (err) {
      if (alive.current) setError(errorMessage(err));
    } finally {
      if (alive.current) setChecking(false);
    }
  }, []);

  useEffect(() => {
    void runCheck(false);
    void loadState();
  }, [runCheck, loadState]);

  // Follow a download while it runs.
  const running = !!state && RUNNING.has(state.phase);
  useEffect(() => {
    if (!running) return;
    const t = setInterval(() => void loadState(), POLL_MS);
    return () => clearInterval(t);
  }, [running, loadState]);

  const start = async () => {
    setError(null);
    try {
      const r = await updateApi.startUpdate();
      if (!r.ok) setError(r.error);
    } catch (err) {
      setError(errorMessage(err));
    }
    await loadState();
  };

  const restartNow = async () => {
    setError(null);
    const old = state?.current_version ?? '';
    try {
      await updateApi.restartForUpdate(pagePort(window.location));
    } catch (err) {
      setError(errorMessage(err));
      return;
    }
    setRestart('waiting');
    const back = await waitForRestart({ health: api.health, oldVersion: old });
    if (!alive.current) return;
    if (back === 'relaunched') setRestart('relaunched');
    else if (back) window.location.reload();
    else setRestart('timeout');
  };

  const status = checkStatus(check);

  return (
    <section className="rounded-xl border border-gray-200 px-4 py-3" aria-labelledby="update-title" data-testid="update-section">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <div id="update-title" className="text-sm font-medium text-gray-900">
            软件更新
          </div>
          <div className="text-xs text-gray-500" data-testid="update-status">
            {status.text}
            {check?.release_url && check.is_newer ? (
              <a className="ml-2 text-indigo-600 hover:underline" href={check.release_url} target="_blank" rel="noreferrer">
                查看更新说明
              </a>
            ) : null}
          </div>
          {status.hint ? (
            <div className="mt-0.5 text-xs text-gray-400" data-testid="update-hint">
              {status.hint}
            </div>
          ) : null}
        </div>
        <Button busy={checking} onClick={() => void runCheck(true)}>
          <Icon name="refresh" /> 检查更新
        </Button>
        {state?.phase === 'ready' ? (
          <Button variant="primary" busy={restart === 'waiting'} onClick={() => void restartNow()}>
            重启以完成更新
          </Button>
        ) : check?.is_newer && state?.can_self_update ? (
          <Button variant="primary" disabled={running} onClick={() => void start()}>
            一键更新
          </Button>
        ) : null}
      </div>

      {running && state ? (
        <div className="mt-3" role="status" data-testid="update-progress">
          <div className="mb-1 flex justify-between text-xs text-gray-600">
            <span>{PHASE_TEXT[state.phase] ?? '正在更新'}…</span>
            <span>{state.progress}%</span>
          </div>
          <div
            className="h-2 overflow-hidden rounded-full bg-gray-100"
            role="progressbar"
            aria-label="更新进度"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={state.progress}
          >
            <div className="h-full bg-indigo-600 transition-[width]" style={{ width: `${Math.max(0, Math.min(100, state.progress))}%` }} />
          </div>
        </div>
      ) : null}
      {state?.phase === 'ready' && restart === 'idle' ? (
        <p className="mt-2 text-xs text-emerald-700" role="status">
          新版本 {state.staged_version} 已就绪，重启后生效（下次打开也会自动生效）。
        </p>
      ) : null}
      {restart === 'waiting' ? (
        <p className="mt-2 flex items-center gap-2 text-xs text-gray-600" role="status" data-testid="update-restarting">
          <Spinner className="h-3.5 w-3.5" /> 正在重启 Velmo，服务恢复后本页会自动刷新…
        </p>
      ) : null}
      {restart === 'relaunched' ? (
        <p className="mt-2 text-xs text-emerald-700" role="status" data-testid="update-relaunched">
          新版本已启动，并在新的标签页中打开；可以关闭本页。
        </p>
      ) : null}
      {restart === 'timeout' ? (
        <p className="mt-2 text-xs text-red-600" role="alert">
          Velmo 没有按时重新启动。请手动启动 Velmo 后刷新本页。
        </p>
      ) : null}
      {check?.is_newer && state && !state.can_self_update ? (
        <p className="mt-2 text-xs text-gray-600">
          当前安装方式（{state.channel}）不支持应用内更新{state.upgrade_hint ? '，请在终端执行：' : '。'}
          {state.upgrade_hint ? <code className="ml-1 rounded bg-gray-100 px-1.5 py-0.5">{state.upgrade_hint}</code> : null}
        </p>
      ) : null}
      {state?.phase === 'failed' && state.error ? (
        <p className="mt-2 text-xs text-red-600" role="alert">
          更新失败：{state.error}
        </p>
      ) : null}
      {error ? (
        <p className="mt-2 text-xs text-red-600" role="alert">
          {error}
        </p>
      ) : null}
    </section>
  );
}
