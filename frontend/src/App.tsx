// The application shell: loads what every screen needs, then shows the
// welcome screen (no account yet), the mail view or the settings.
import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { api, errorMessage, type Account, type EmailListAnswer, type Meta, type Settings } from './api';
import { PAGE_SIZE } from './lib/listStore';
import { Icon, Spinner } from './components/Icon';
import { ErrorBoundary } from './components/ErrorBoundary';
import { ReloadOffer } from './components/ReloadOffer';
import { ShortcutOffer } from './update/ShortcutSection';
import { Button, ToastProvider, useToast } from './components/ui';
import { MailView } from './mail/MailView';
import { fetchRows } from './mail/useMailList';
import { readPrefs } from './lib/prefs';
import { SettingsPage } from './settings/SettingsPage';
import { AppProvider, useApp } from './state';
import { Welcome } from './welcome/Welcome';
import { useHashRoute } from './hooks/useHashRoute';
import { routePath, settingsTabOf, type Route, type SettingsTab } from './lib/routes';
import { attempt } from './lib/attempt';
import { startAnswer, startNewDraft } from './compose/start';

// Screens most sessions never open load on demand; the workbench brings the
// editor library with it.
const Workbench = lazy(() => import('./compose/Workbench'));
const DraftsPage = lazy(() => import('./compose/DraftsPage'));
const ContactsPage = lazy(() => import('./contacts/ContactsPage'));
const SenderListsPage = lazy(() => import('./contacts/SenderListsPage'));
const DigestPage = lazy(() => import('./digest/DigestPage'));
const AssistantPage = lazy(() => import('./assistant/AssistantPage'));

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
    const firstPage = fetchRows(readPrefs().conversations, { offset: 0, limit: PAGE_SIZE });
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

  const toast = useToast();
  const [openRequest, setOpenRequest] = useState<{ id: number }>();
  const openEmail = useCallback((id: number) => {
    setOpenRequest({ id });
    navigate({ name: 'mail' });
  }, [navigate]);
  const settingsTab = settingsTabOf(route);
  const toMail = useCallback(() => navigate({ name: 'mail' }), [navigate]);
  const showDraft = useCallback((id: number) => {
    history.replaceState(null, '', `#${routePath({ name: 'compose', draftId: id })}`);
  }, []);
  // The open conversation is kept in the address, so a reload or the back
  // button comes back to it.
  const showSession = useCallback(
    (id: number | null, replace?: boolean) => {
      const to: Route = id === null ? { name: 'assistant' } : { name: 'assistant', sessionId: id };
      if (!replace) return navigate(to);
      history.replaceState(null, '', `#${routePath(to)}`);
      window.dispatchEvent(new HashChangeEvent('hashchange'));
    },
    [navigate],
  );
  const compose = async (make: () => Promise<number>) => {
    const id = await attempt(make, { toast, prefix: '无法新建邮件：' });
    if (id !== undefined) navigate({ name: 'compose', draftId: id });
  };
  const onCompose = (accountId?: number, to = '') => {
    const acc = accounts.find((a) => a.id === accountId) ?? accounts[0];
    if (acc) void compose(() => startNewDraft(acc, settings, to));
  };
  const page = (r: Route) => {
    switch (r.name) {
      case 'compose':
        return <Workbench draftId={r.draftId} onClose={toMail} onShow={showDraft} onOpenDrafts={() => navigate({ name: 'drafts', tab: 'editing' })} />;
      case 'drafts':
        return <DraftsPage tab={r.tab} onTab={(tab) => navigate({ name: 'drafts', tab })} onOpen={(id) => navigate({ name: 'compose', draftId: id })} onClose={toMail} />;
      case 'contacts':
        return <ContactsPage onClose={toMail} onWrite={(to) => void compose(async () => (await startNewDraft(accounts[0], settings, to)))} />;
      case 'senderLists':
        return <SenderListsPage onClose={toMail} />;
      case 'digest':
        return <DigestPage onClose={toMail} onOpenEmail={openEmail} />;
      case 'assistant':
        return <AssistantPage sessionId={r.sessionId} onSession={showSession} onClose={toMail} />;
      default:
        return null;
    }
  };
  const overlay = accounts.length ? page(route) : null;
  const openSettings = (to?: SettingsTab | 'addAccount') =>
    navigate(to === 'addAccount' ? { name: 'addAccount' } : { name: 'settings', tab: to ?? 'general' });

  return (
    <div className="flex h-full flex-col">
      <ReloadOffer />
      <ShortcutOffer />
      <div className="min-h-0 flex-1">
        {accounts.length === 0 && !settingsTab ? (
          <Welcome onOpenSettings={() => openSettings('general')} />
        ) : (
          <MailView
            firstPage={primed}
            openRequest={openRequest}
            onOpenSettings={openSettings}
            hidden={!!settingsTab || !!overlay}
            onGo={navigate}
            onCompose={onCompose}
            onAnswer={(kind, d) => void compose(() => startAnswer(kind, d, settings))}
            onAiReply={async (d) => {
              // The notice stays while the model writes and goes once the draft is there.
              const done = toast('AI 正在起草回复…', 'info', { durationMs: 180_000 });
              const r = await attempt(() => api.regenerateForEmail(d.id), { toast, prefix: 'AI 起草失败：' });
              done();
              if (r) navigate({ name: 'compose', draftId: r.draft.id });
            }}
          />
        )}
      </div>
      {overlay ? (
        <Suspense
          fallback={
            <div className="fixed inset-0 z-40 flex items-center justify-center bg-white/70 text-sm text-gray-500" role="status">
              <Spinner className="mr-2" /> 正在加载…
            </div>
          }
        >
          {overlay}
        </Suspense>
      ) : null}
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
