// The application shell: loads what every screen needs, then shows the
// welcome screen (no account yet), the mail view or the settings.
import { useCallback, useEffect, useState } from 'react';
import { api, errorMessage, type Account, type EmailListAnswer, type Meta, type Settings } from './api';
import { PAGE_SIZE } from './lib/listStore';
import { Icon, Spinner } from './components/Icon';
import { ErrorBoundary } from './components/ErrorBoundary';
import { ReloadOffer } from './components/ReloadOffer';
import { Button, ToastProvider } from './components/ui';
import { MailView } from './mail/MailView';
import { SettingsPage } from './settings/SettingsPage';
import { AppProvider, useApp } from './state';
import { Welcome } from './welcome/Welcome';
import { useHashRoute } from './hooks/useHashRoute';
import { settingsTabOf, type SettingsTab } from './lib/routes';

const UI_FONT_SIZE: Record<string, string> = { compact: '14px', standard: '15px', large: '16px' };

type Boot =
  | { state: 'loading' }
  | { state: 'error'; message: string }
  | { state: 'ready'; meta: Meta; settings: Settings; accounts: Account[]; firstPage: Promise<EmailListAnswer> }
  | { state: 'quit' };

export function App() {
  const [boot, setBoot] = useState<Boot>({ state: 'loading' });

  const load = useCallback(async () => {
    setBoot({ state: 'loading' });
    // The start-up view (every inbox, no filter) is requested at once, beside
    // the metadata, so the list can paint as soon as the shell is up.
    const firstPage = api.emails({ offset: 0, limit: PAGE_SIZE });
    firstPage.catch(() => {});
    try {
      const [meta, settings, { accounts }] = await Promise.all([api.meta(), api.settings(), api.accounts()]);
      setBoot({ state: 'ready', meta, settings, accounts, firstPage });
    } catch (err) {
      setBoot({ state: 'error', message: errorMessage(err) });
    }
  }, []);

  useEffect(() => {
    void load();
  }, [load]);

  if (boot.state === 'loading') {
    return (
      <div className="flex h-full items-center justify-center text-gray-500" role="status">
        <Spinner className="mr-2 h-5 w-5" /> 正在加载…
      </div>
    );
  }
  if (boot.state === 'error') {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-4 text-gray-700">
        <Icon name="alert" className="h-10 w-10 text-amber-500" />
        <p role="alert">{boot.message}</p>
        <Button variant="primary" onClick={() => void load()}>
          重试
        </Button>
      </div>
    );
  }
  if (boot.state === 'quit') {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 text-gray-700" data-testid="quit-screen">
        <Icon name="power" className="h-10 w-10 text-gray-400" />
        <h1 className="text-lg font-semibold">Velmo 已退出</h1>
        <p className="text-sm text-gray-500">后台同步已停止，可以关闭此页面。再次启动 Velmo 即可继续使用。</p>
      </div>
    );
  }
  return (
    <ErrorBoundary>
      <ToastProvider>
        <AppProvider meta={boot.meta} initialSettings={boot.settings} initialAccounts={boot.accounts}>
          <Shell firstPage={boot.firstPage} onQuit={() => setBoot({ state: 'quit' })} />
        </AppProvider>
      </ToastProvider>
    </ErrorBoundary>
  );
}

function Shell({ onQuit, firstPage }: { onQuit: () => void; firstPage: Promise<EmailListAnswer> }) {
  const { accounts, settings } = useApp();
  const [route, navigate] = useHashRoute();
  // The first page fetched at start-up is only current if the mail view shows at once.
  const [primed] = useState(() => (accounts.length ? firstPage : undefined));

  useEffect(() => {
    document.documentElement.style.setProperty('--ui-font-size', UI_FONT_SIZE[settings.ui_font] ?? '16px');
  }, [settings.ui_font]);

  const settingsTab = settingsTabOf(route);
  const openSettings = (to?: SettingsTab | 'addAccount') =>
    navigate(to === 'addAccount' ? { name: 'addAccount' } : { name: 'settings', tab: to ?? 'general' });

  return (
    <div className="flex h-full flex-col">
      <ReloadOffer />
      <div className="min-h-0 flex-1">
        {accounts.length === 0 && !settingsTab ? (
          <Welcome onOpenSettings={() => openSettings('general')} />
        ) : (
          <MailView firstPage={primed} onOpenSettings={openSettings} hidden={!!settingsTab} />
        )}
      </div>
      {settingsTab ? (
        <SettingsPage
          tab={settingsTab}
          adding={route.name === 'addAccount'}
          onTab={(tab) => navigate({ name: 'settings', tab })}
          onClose={() => navigate({ name: 'mail' })}
          onQuit={onQuit}
        />
      ) : null}
    </div>
  );
}
