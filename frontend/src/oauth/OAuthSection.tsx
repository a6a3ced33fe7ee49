// Settings → accounts → OAuth2: for Gmail and Outlook, which client signs in
// (the user's own, a built-in one from the installer's configuration, or none,
// in which case the service says what to configure), the callback address to
// register with the provider, the form for the user's own client, and the
// sign-in itself: the provider's page opens in a new window, returns to the
// service, and this page follows the flow until the account is added.
import { useCallback, useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { errorMessage, isAbort } from '../api/client';
import { oauthApi, type OAuthFlow, type OAuthProviderStatus } from '../api/oauth';
import { Icon, Spinner } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, Field, Modal, TextInput, useToast } from '../components/ui';
import { useAttempt } from '../hooks/useAttempt';
import { fieldErrors } from '../lib/attempt';
import { followOAuthFlow, providerForEmail } from '../lib/oauthFlow';
import { useApp } from '../state';

const SIGN_IN_LABEL: Record<string, string> = {
  gmail: '使用 Google 账号授权',
  outlook: '使用 Microsoft 账号授权',
};

const SOURCE_TEXT: Record<string, string> = { user: '自建客户端', builtin: '内置客户端' };

export function OAuthSection() {
  const [providers, setProviders] = useState<OAuthProviderStatus[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState<OAuthProviderStatus | null>(null);
  const [signingIn, setSigningIn] = useState<OAuthProviderStatus | null>(null);

  const load = useCallback(async () => {
    try {
      setProviders((await oauthApi.oauthStatus()).providers);
      setError(null);
    } catch (err) {
      setError(errorMessage(err));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  return (
    <section className="rounded-lg border border-gray-200 p-4" data-testid="oauth-settings" aria-labelledby="oauth-title">
      <h3 id="oauth-title" className="text-sm font-semibold text-gray-900">
        OAuth2 授权登录
      </h3>
      <p className="mb-3 mt-0.5 text-xs text-gray-500">Gmail 与 Outlook 已停用密码直连，用服务商账号授权后即可收发邮件。令牌保存在本机的加密存储中。</p>
      <LoadState data={providers} error={error} onRetry={() => void load()}>
        {(providers) => (
          <div className="space-y-3">
            {providers.map((p) => (
              <ProviderCard key={p.key} p={p} onEdit={() => setEditing(p)} onSignIn={() => setSigningIn(p)} />
            ))}
          </div>
        )}
      </LoadState>
      {editing ? (
        <ClientForm
          p={editing}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            void load();
          }}
        />
      ) : null}
      {signingIn && providers ? (
        <SignInDialog provider={signingIn} providers={providers} onClose={() => setSigningIn(null)} />
      ) : null}
    </section>
  );
}

function ProviderCard({ p, onEdit, onSignIn }: { p: OAuthProviderStatus; onEdit: () => void; onSignIn: () => void }) {
  const toast = useToast();
  return (
    <div className="rounded-md bg-gray-50 p-3" data-testid="oauth-provider" data-provider={p.key}>
      <div className="flex items-start justify-between gap-3">
        <div className="min-w-0">
          <div className="text-sm font-medium text-gray-800">{p.name}</div>
          <div className="mt-0.5 text-xs text-gray-500">
            {p.can_authorize ? (
              <>
                {SOURCE_TEXT[p.client_source] ?? '客户端'}：<span className="font-mono">{p.client_id_masked}</span>
              </>
            ) : (
              '未配置 OAuth 客户端'
            )}
          </div>
        </div>
        <div className="flex shrink-0 gap-2">
          <Button onClick={onEdit}>{p.configured ? '修改' : '配置自建客户端'}</Button>
          <Button variant="primary" disabled={!p.can_authorize} onClick={onSignIn}>
            {SIGN_IN_LABEL[p.key] ?? `使用 ${p.name} 账号授权`}
          </Button>
        </div>
      </div>
      {p.config_hint ? (
        <p className="mt-2 rounded bg-amber-50 px-2 py-1.5 text-xs text-amber-900" data-testid="oauth-config-hint">
          {p.config_hint}
        </p>
      ) : null}
      <div className="mt-2 flex items-center gap-2 text-xs text-gray-600">
        <span className="shrink-0">回调地址：</span>
        <code className="min-w-0 truncate rounded bg-white px-1.5 py-0.5 text-gray-800" data-testid="oauth-redirect-uri">
          {p.redirect_uri}
        </code>
        <button
          type="button"
          className="shrink-0 text-indigo-600 hover:underline"
          onClick={() =>
            void navigator.clipboard?.writeText(p.redirect_uri).then(
              () => toast('已复制回调地址', 'success'),
              () => toast('无法复制，请手动选中复制', 'error'),
            )
          }
        >
          复制
        </button>
      </div>
    </div>
  );
}

function ClientForm({ p, onClose, onSaved }: { p: OAuthProviderStatus; onClose: () => void; onSaved: () => void }) {
  const { run } = useAttempt();
  const [form, setForm] = useState({
    client_id: '',
    client_secret: '',
    redirect_path: p.client_source === 'user' ? p.redirect_path : '',
  });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    setErrors({});
    setMessage(null);
    const ok = await run(() => oauthApi.saveOAuthClient({ provider: p.key, ...form }), { fields: setErrors, message: setMessage });
    setBusy(false);
    if (ok) onSaved();
  };
  return (
    <Modal
      title={`${p.name} OAuth 客户端`}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={() => void save()}>
            保存
          </Button>
        </>
      }
    >
      <div className="space-y-3">
        <p className="text-xs text-gray-500">
          在服务商的开发者控制台创建「桌面应用」类型的客户端，并登记回调地址 <code>{p.redirect_uri}</code>。client_id 与 client_secret 都留空再保存即删除自建客户端。
        </p>
        <Field label="client_id" error={errors.client_id}>
          {(id, d) => (
            <TextInput id={id} aria-describedby={d} autoComplete="off" value={form.client_id} onChange={(e) => setForm({ ...form, client_id: e.target.value })} />
          )}
        </Field>
        <Field label="client_secret" hint="桌面应用类型的客户端可留空" error={errors.client_secret}>
          {(id, d) => (
            <TextInput
              id={id}
              aria-describedby={d}
              type="password"
              autoComplete="off"
              value={form.client_secret}
              onChange={(e) => setForm({ ...form, client_secret: e.target.value })}
            />
          )}
        </Field>
        <Field label="回调路径" hint="默认 /oauth/callback；登记为根路径的客户端填 /" error={errors.redirect_path}>
          {(id, d) => (
            <TextInput
              id={id}
              aria-describedby={d}
              placeholder="/oauth/callback"
              value={form.redirect_path}
              onChange={(e) => setForm({ ...form, redirect_path: e.target.value })}
            />
          )}
        </Field>
        {message ? (
          <p role="alert" className="text-sm text-red-600">
            {message}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}

type Step = { state: 'form' } | { state: 'waiting'; authUrl: string; popupBlocked: boolean } | { state: 'settled'; flow: OAuthFlow };

/**
 * The sign-in button for an address typed into the add-account form, when
 * its domain belongs to an OAuth provider: the password route is closed at
 * Gmail and Outlook. Without a client it says what to configure instead.
 */
export function OAuthSignInOffer({ email, onDone }: { email: string; onDone?: () => void }) {
  const [providers, setProviders] = useState<OAuthProviderStatus[] | null>(null);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    oauthApi.oauthStatus().then(
      (r) => setProviders(r.providers),
      () => setProviders([]),
    );
  }, []);
  const p = providers ? providerForEmail(email, providers) : undefined;
  if (!p || !providers) return null;
  return (
    <div data-testid="oauth-offer">
      {p.can_authorize ? (
        <Button variant="primary" onClick={() => setOpen(true)}>
          {SIGN_IN_LABEL[p.key] ?? `使用 ${p.name} 账号授权`}
        </Button>
      ) : (
        <p className="text-xs text-amber-800">{p.config_hint}</p>
      )}
      {/* The add-account form is a form itself: the dialog (with its own form) goes outside it. */}
      {open
        ? createPortal(
            <SignInDialog provider={p} providers={providers} initialEmail={email.trim()} onClose={() => setOpen(false)} onDone={onDone} />,
            document.body,
          )
        : null}
    </div>
  );
}

function SignInDialog({
  provider,
  providers,
  initialEmail = '',
  onClose,
  onDone,
}: {
  provider: OAuthProviderStatus;
  providers: OAuthProviderStatus[];
  initialEmail?: string;
  onClose: () => void;
  /** Called once the account was added. */
  onDone?: () => void;
}) {
  const { refreshAccounts } = useApp();
  const toast = useToast();
  const [email, setEmail] = useState(initialEmail);
  const [error, setError] = useState<string | null>(null);
  const [step, setStep] = useState<Step>({ state: 'form' });
  const abort = useRef<AbortController | null>(null);
  useEffect(() => () => abort.current?.abort(), []);

  const other = email.includes('@') ? providerForEmail(email, providers) : undefined;
  const start = async () => {
    setError(null);
    // The window is opened inside the click so the browser does not block it;
    // the provider's address is filled in once the service has made the flow.
    const win = window.open('', '_blank');
    let started;
    try {
      started = await oauthApi.startOAuth(email, provider.key);
    } catch (err) {
      win?.close();
      setError(fieldErrors(err).email ?? errorMessage(err));
      return;
    }
    if (win) win.location.href = started.auth_url;
    setStep({ state: 'waiting', authUrl: started.auth_url, popupBlocked: !win });
    const ctl = new AbortController();
    abort.current = ctl;
    try {
      const flow = await followOAuthFlow(started.state, oauthApi.oauthFlow, { signal: ctl.signal });
      setStep({ state: 'settled', flow });
      if (flow.status === 'done') {
        toast(flow.detail, 'success');
        await refreshAccounts();
        onDone?.();
      }
    } catch (err) {
      if (!isAbort(err)) {
        setStep({ state: 'form' });
        setError(errorMessage(err));
      }
    }
  };

  return (
    <Modal title={SIGN_IN_LABEL[provider.key] ?? `${provider.name} 授权`} onClose={onClose}>
      {step.state === 'form' ? (
        <form
          className="space-y-3"
          onSubmit={(e) => {
            e.preventDefault();
            // React passes a submit on through portals to the forms around them.
            e.stopPropagation();
            void start();
          }}
        >
          <Field
            label="邮箱地址"
            error={error}
            hint={other && other.key !== provider.key ? `该地址属于 ${other.name}` : `支持：${provider.domains.join('、')}`}
          >
            {(id, d) => (
              <TextInput id={id} aria-describedby={d} type="email" autoComplete="email" value={email} invalid={!!error} onChange={(e) => setEmail(e.target.value)} />
            )}
          </Field>
          <div className="flex justify-end gap-2">
            <Button onClick={onClose}>取消</Button>
            <Button type="submit" variant="primary" disabled={!email.trim()}>
              前往授权
            </Button>
          </div>
        </form>
      ) : step.state === 'waiting' ? (
        <div className="space-y-3 text-sm text-gray-700" role="status" data-testid="oauth-waiting">
          <p>
            <Spinner className="mr-1 inline h-4 w-4" /> 请在新打开的窗口中登录 {provider.name} 并同意授权，完成后本页会自动更新。
          </p>
          {step.popupBlocked ? (
            <p>
              浏览器拦截了新窗口，请
              <a className="mx-1 text-indigo-600 underline" href={step.authUrl} target="_blank" rel="noreferrer">
                点此打开授权页
              </a>
              。
            </p>
          ) : null}
        </div>
      ) : (
        <div className="space-y-3 text-sm" data-testid="oauth-result">
          <p role={step.flow.status === 'done' ? 'status' : 'alert'} className={step.flow.status === 'done' ? 'text-emerald-700' : 'text-red-600'}>
            <Icon name={step.flow.status === 'done' ? 'check' : 'alert'} className="mr-1 inline h-4 w-4" />
            {step.flow.status === 'done' ? step.flow.detail : `授权未完成：${step.flow.detail}`}
          </p>
          <div className="flex justify-end gap-2">
            {step.flow.status === 'error' ? <Button onClick={() => setStep({ state: 'form' })}>重试</Button> : null}
            <Button variant="primary" onClick={onClose}>
              完成
            </Button>
          </div>
        </div>
      )}
    </Modal>
  );
}
