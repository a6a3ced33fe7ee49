// Settings, over the mail view: general preferences, accounts, AI profiles,
// what the AI did and used, the external API, and the about section with
// updates.
import { lazy, Suspense, type ReactNode } from 'react';
import { Icon, Spinner, type IconName } from '../components/Icon';
import { IconButton } from '../components/ui';
import { AboutSettings } from './AboutSettings';
import { AccountsSettings } from './AccountsSettings';
import { AiSettings } from './AiSettings';
import { GeneralSettings } from './GeneralSettings';
import type { SettingsTab } from '../lib/routes';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

// Tabs with charts load on demand, with the chart library.
const UsageSettings = lazy(() => import('../usage/UsageSettings'));
const ExtApiSettings = lazy(() => import('../extapi/ExtApiSettings'));

const TABS: { key: SettingsTab; label: string; icon: IconName }[] = [
  { key: 'general', label: '通用', icon: 'settings' },
  { key: 'accounts', label: '邮箱账号', icon: 'user' },
  { key: 'ai', label: 'AI 配置', icon: 'sparkles' },
  { key: 'usage', label: 'AI 用量', icon: 'layers' },
  { key: 'api', label: 'API', icon: 'globe' },
  { key: 'about', label: '关于', icon: 'info' },
];

export function SettingsPage({
  tab,
  adding,
  onTab,
  onClose,
  onQuit,
}: {
  tab: SettingsTab;
  /** The accounts tab opens with its add form. */
  adding?: boolean;
  onTab: (t: SettingsTab) => void;
  onClose: () => void;
  onQuit: () => void;
}) {
  useEscapeToClose(onClose);

  const current = TABS.find((t) => t.key === tab) ?? TABS[0];
  let body: ReactNode;
  switch (current.key) {
    case 'accounts':
      body = <AccountsSettings startAdding={adding} />;
      break;
    case 'ai':
      body = <AiSettings />;
      break;
    case 'usage':
      body = <UsageSettings />;
      break;
    case 'api':
      body = <ExtApiSettings />;
      break;
    case 'about':
      body = <AboutSettings onQuit={onQuit} />;
      break;
    default:
      body = <GeneralSettings />;
  }
  return (
    <div className="fixed inset-0 z-30 flex bg-gray-900/30" data-testid="settings">
      <div className="m-auto flex h-[min(92vh,820px)] w-[min(96vw,1040px)] overflow-hidden rounded-2xl bg-white shadow-2xl">
        <nav className="w-52 shrink-0 border-r border-gray-100 bg-gray-50 p-3" aria-label="设置分类">
          <h1 className="mb-3 px-2 pt-1 text-lg font-semibold text-gray-900">设置</h1>
          <ul className="space-y-0.5">
            {TABS.map((t) => (
              <li key={t.key}>
                <button
                  type="button"
                  aria-current={t.key === current.key ? 'page' : undefined}
                  onClick={() => onTab(t.key)}
                  className={`flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-sm ${
                    t.key === current.key ? 'bg-indigo-100 font-medium text-indigo-800' : 'text-gray-700 hover:bg-gray-200/60'
                  }`}
                >
                  <Icon name={t.icon} className="h-4 w-4" />
                  {t.label}
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="flex min-w-0 flex-1 flex-col">
          <div className="flex items-center justify-between border-b border-gray-100 px-6 py-3">
            <h2 className="text-base font-semibold text-gray-900">{current.label}</h2>
            <IconButton label="关闭设置" onClick={onClose}>
              <Icon name="x" className="h-5 w-5" />
            </IconButton>
          </div>
          <div className="scroll-thin min-h-0 flex-1 overflow-y-auto px-6 py-5">
            <Suspense
              fallback={
                <p className="text-sm text-gray-500" role="status">
                  <Spinner className="mr-2 inline" /> 正在加载…
                </p>
              }
            >
              {body}
            </Suspense>
          </div>
        </div>
      </div>
    </div>
  );
}

export function SettingRow({ title, description, children, error }: { title: string; description?: ReactNode; children: ReactNode; error?: string }) {
  return (
    <div className="flex items-start gap-6 border-b border-gray-100 py-3.5 last:border-0">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium text-gray-800">{title}</div>
        {description ? <div className="mt-0.5 text-xs text-gray-500">{description}</div> : null}
        {error ? (
          <p role="alert" className="mt-1 text-xs text-red-600">
            {error}
          </p>
        ) : null}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

export function SettingGroup({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mb-6">
      <h3 className="mb-1 text-xs font-semibold uppercase tracking-wide text-gray-400">{title}</h3>
      <div>{children}</div>
    </section>
  );
}
