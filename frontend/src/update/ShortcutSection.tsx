// The desktop shortcut: in settings → 关于 its state with install, reinstall
// (when an installed one went missing) and removal; and a one-time offer in
// the shell, shown once and then never again.
import { useCallback, useEffect, useState } from 'react';
import { errorMessage } from '../api/client';
import { updateApi, type ShortcutStatus } from '../api/update';
import { Banner, Button, useToast } from '../components/ui';

function useShortcut() {
  const toast = useToast();
  const [status, setStatus] = useState<ShortcutStatus | null>(null);
  const [busy, setBusy] = useState(false);
  const load = useCallback(async () => {
    try {
      setStatus(await updateApi.shortcut());
    } catch {
      setStatus(null);
    }
  }, []);
  const install = async () => {
    setBusy(true);
    try {
      const r = await updateApi.installShortcut();
      if (r.ok) toast('已创建桌面快捷方式', 'success');
      else toast(`创建快捷方式失败：${r.error ?? '未知错误'}`, 'error');
      await load();
      return r.ok;
    } catch (err) {
      toast(errorMessage(err), 'error');
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { status, load, install, busy, setBusy };
}

export function ShortcutSection() {
  const toast = useToast();
  const { status, load, install, busy, setBusy } = useShortcut();
  useEffect(() => {
    void load();
  }, [load]);
  if (!status) return null;
  const missing = !status.installed && status.paths.length > 0;
  const remove = async () => {
    setBusy(true);
    try {
      await updateApi.removeShortcut();
      toast('已移除桌面快捷方式', 'success');
      await load();
    } catch (err) {
      toast(errorMessage(err), 'error');
    } finally {
      setBusy(false);
    }
  };
  return (
    <section className="rounded-xl border border-gray-200 px-4 py-3" data-testid="shortcut-section">
      <div className="flex items-center gap-4">
        <div className="min-w-0 flex-1">
          <div className="text-sm font-medium text-gray-900">桌面快捷方式</div>
          <div className="text-xs text-gray-500">
            {status.installed ? '已安装：从桌面或应用菜单即可启动 Velmo。' : missing ? '快捷方式已丢失，可以重新创建。' : '像普通桌面应用一样从桌面或应用菜单启动 Velmo。'}
          </div>
          {status.paths.length ? <div className="mt-1 break-all text-xs text-gray-400">{status.paths.join('、')}</div> : null}
        </div>
        {status.installed ? (
          <Button busy={busy} onClick={() => void remove()}>
            移除
          </Button>
        ) : (
          <Button variant="primary" busy={busy} onClick={() => void install()}>
            {missing ? '重新创建' : '创建快捷方式'}
          </Button>
        )}
      </div>
    </section>
  );
}

/** The one-time offer in the shell; marks itself seen as soon as it shows. */
export function ShortcutOffer() {
  const { status, load, install, busy } = useShortcut();
  const [open, setOpen] = useState(false);
  useEffect(() => {
    void load();
  }, [load]);
  useEffect(() => {
    if (!status?.banner) return;
    setOpen(true);
    void updateApi.shortcutOfferSeen().catch(() => {});
  }, [status?.banner]);
  if (!open) return null;
  return (
    <Banner
      tone="info"
      testId="shortcut-offer"
      actions={
        <>
          <Button variant="primary" busy={busy} onClick={() => void install().then((ok) => ok && setOpen(false))}>
            创建快捷方式
          </Button>
          <Button variant="ghost" onClick={() => setOpen(false)}>
            不用了
          </Button>
        </>
      }
    >
      在桌面和应用菜单创建 Velmo 快捷方式，以后像普通应用一样打开。
    </Banner>
  );
}
