// Accounts: add (with a password, or through OAuth2 for Gmail and Outlook),
// and for each account its colour, password, servers, writing style, the AI
// assistant's permissions, a manual sync and deletion.
import { useAttempt } from '../hooks/useAttempt';
import { useEffect, useState, type ReactNode } from 'react';
import { api, type Account, type AccountPatch, type AiGrants, type ConnectionSecurity } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, ConfirmDialog, Field, Modal, TextInput, inputCls, useToast } from '../components/ui';
import { formatRelative } from '../lib/format';
import { COLOR_PALETTE } from '../lib/palette';
import { useApp } from '../state';
import { AccountSetup } from '../welcome/AccountSetup';
import { OAuthSection } from '../oauth/OAuthSection';
import { SECURITY_CHOICES, portAfterSecurityChange } from './connectionSecurity';

const STATUS_TEXT: Record<string, string> = {
  never_synced: '尚未同步',
  syncing: '同步中',
  ok: '正常',
  auth_error: '登录失败',
  connection_error: '连接失败',
};

const GRANT_LABELS: { key: keyof AiGrants; label: string; hint: string }[] = [
  { key: 'read', label: '读取', hint: '查看和搜索邮件' },
  { key: 'draft', label: '起草', hint: '写回复草稿，由你审核后发送' },
  { key: 'organize', label: '整理', hint: '标记、归档、移动邮件' },
  { key: 'send', label: '发送', hint: '直接发出邮件' },
  { key: 'delete', label: '删除', hint: '把邮件移到已删除' },
];

export function AccountsSettings({ startAdding = false }: { startAdding?: boolean }) {
  const { accounts, refreshAccounts } = useApp();
  const toast = useToast();
  const [adding, setAdding] = useState(startAdding);
  useEffect(() => {
    if (startAdding) setAdding(true);
  }, [startAdding]);
  return (
    <div className="max-w-3xl space-y-4" data-testid="accounts-settings">
      <div className="flex items-center justify-between">
        <p className="text-sm text-gray-500">共 {accounts.length} 个账号。密码保存在本机的加密存储中。</p>
        <Button variant="primary" onClick={() => setAdding(true)}>
          <Icon name="plus" /> 添加账号
        </Button>
      </div>
      {accounts.map((a) => (
        <AccountCard key={a.id} account={a} />
      ))}
      <OAuthSection />
      {adding ? (
        <Modal title="添加邮箱账号" onClose={() => setAdding(false)}>
          <AccountSetup
            onAdded={(a, smtpWarning) => {
              setAdding(false);
              if (smtpWarning) toast(smtpWarning, 'error');
              else toast(`已添加 ${a.email}，正在同步邮件…`, 'success');
              void refreshAccounts();
            }}
          />
        </Modal>
      ) : null}
    </div>
  );
}

// The service names the grants it applies; an older service that did not gets
// the same mapping it used: read-only, or reading, drafting and organising.
function defaultGrants(a: Account): AiGrants {
  const readonly = a.ai_permission === 'readonly';
  return a.ai_grants ?? { read: true, draft: !readonly, organize: !readonly, send: false, delete: false };
}

function AccountCard({ account: a }: { account: Account }) {
  const { refreshAccounts, syncNow, syncPending } = useApp();
  const toast = useToast();
  const { run, fail } = useAttempt();
  const [open, setOpen] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [password, setPassword] = useState('');
  const [servers, setServers] = useState({
    imap_server: a.imap_server,
    imap_port: String(a.imap_port),
    smtp_server: a.smtp_server,
    smtp_port: String(a.smtp_port),
    imap_security: (a.imap_security || 'auto') as ConnectionSecurity,
    smtp_security: (a.smtp_security || 'auto') as ConnectionSecurity,
    smtp_username: a.smtp_username ?? '',
  });
  const setSecurity = (kind: 'imap' | 'smtp', to: ConnectionSecurity) =>
    setServers((s) =>
      kind === 'imap'
        ? { ...s, imap_security: to, imap_port: portAfterSecurityChange('imap', s.imap_port, s.imap_security, to) }
        : { ...s, smtp_security: to, smtp_port: portAfterSecurityChange('smtp', s.smtp_port, s.smtp_security, to) },
    );
  // A new server or port only ever gets a password typed for it here.
  const [serverPassword, setServerPassword] = useState('');
  const [style, setStyle] = useState(a.style_prompt ?? '');
  const [displayName, setDisplayName] = useState(a.display_name ?? '');
  const [busy, setBusy] = useState<string | null>(null);
  const oauth = a.auth_type === 'oauth2';
  const syncing = a.status === 'syncing' || syncPending.has(a.id);

  const patch = async (what: string, body: AccountPatch, done: string): Promise<boolean> => {
    setBusy(what);
    setErrors((e) => ({ ...e, [what]: '' }));
    try {
      await api.patchAccount(a.id, body);
      toast(done, 'success');
      await refreshAccounts();
      return true;
    } catch (err) {
      // The whole patch is one setting on screen: its first field error is its message.
      const show = (msg: string) => setErrors((e) => ({ ...e, [what]: msg }));
      fail(err, { fields: (f) => show(Object.values(f)[0]), message: show });
      return false;
    } finally {
      setBusy(null);
    }
  };

  const grants = defaultGrants(a);
  // The stored "AI 专用邮箱" flag has no effect anywhere, so the page offers no switch for it.
  const setGrant = async (change: Partial<AiGrants>) => {
    if (await run(() => api.setAiGrants(a.id, { ...grants, ...change }))) await refreshAccounts();
  };

  const port = (t: string) => Number.parseInt(t, 10) || 0;

  return (
    <div className="rounded-xl border border-gray-200 bg-white" data-testid="account-card">
      <div className="flex items-center gap-3 px-4 py-3">
        <span className="h-3 w-3 shrink-0 rounded-full" style={{ background: a.color }} />
        <div className="min-w-0 flex-1">
          <div className="truncate text-sm font-medium text-gray-900">{a.email}</div>
          <div className="truncate text-xs text-gray-500">
            {a.provider_name || '自定义'} · {STATUS_TEXT[a.status] ?? a.status}
            {a.status_detail ? `：${a.status_detail}` : ''}
            {a.last_sync_at ? ` · 上次同步 ${formatRelative(a.last_sync_at)}` : ''}
          </div>
        </div>
        <Button
          onClick={() => void run(() => syncNow(a.id))}
          disabled={syncing}
        >
          {syncing ? <Spinner className="h-3.5 w-3.5" /> : <Icon name="refresh" className="h-3.5 w-3.5" />}
          立即同步
        </Button>
        <Button variant="ghost" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
          {open ? '收起' : '编辑'}
        </Button>
      </div>
      {open ? (
        <div className="space-y-5 border-t border-gray-100 px-4 py-4">
          <Section title="发件人名称" hint="发出的邮件里显示在邮箱地址前的名字；留空则只显示地址">
            <form
              className="flex gap-2"
              onSubmit={(e) => {
                e.preventDefault();
                void patch('display_name', { display_name: displayName.trim() }, '发件人名称已保存');
              }}
            >
              <TextInput
                aria-label="发件人名称"
                placeholder="例如：李娜"
                maxLength={100}
                value={displayName}
                onChange={(e) => setDisplayName(e.target.value)}
                className="w-72"
              />
              <Button type="submit" busy={busy === 'display_name'} disabled={displayName.trim() === (a.display_name ?? '')}>
                保存
              </Button>
            </form>
            <ErrorText text={errors.display_name} />
          </Section>

          <Section title="颜色">
            <div className="flex flex-wrap gap-2" role="radiogroup" aria-label="账号颜色">
              {COLOR_PALETTE.map((c) => (
                <button
                  key={c}
                  type="button"
                  role="radio"
                  aria-checked={a.color === c}
                  aria-label={c}
                  onClick={() => void patch('color', { color: c }, '颜色已更新')}
                  className={`h-6 w-6 rounded-full ring-offset-2 ${a.color === c ? 'ring-2 ring-gray-800' : 'hover:ring-2 hover:ring-gray-300'}`}
                  style={{ background: c }}
                />
              ))}
            </div>
            <ErrorText text={errors.color} />
          </Section>

          {oauth ? (
            <Section title="登录方式">
              <p className="text-sm text-gray-600">OAuth2 授权（{a.oauth_provider}），无需密码。</p>
            </Section>
          ) : (
            <Section title="密码或授权码">
              <form
                className="flex gap-2"
                onSubmit={(e) => {
                  e.preventDefault();
                  void patch('password', { password }, '密码已更新，登录验证通过').then((ok) => ok && setPassword(''));
                }}
              >
                <TextInput
                  type="password"
                  aria-label="新密码或授权码"
                  autoComplete="new-password"
                  placeholder={a.has_password ? '已保存，输入新值以替换' : '尚未保存密码'}
                  value={password}
                  onChange={(e) => setPassword(e.target.value)}
                  className="w-72"
                />
                <Button type="submit" disabled={!password} busy={busy === 'password'}>
                  验证并保存
                </Button>
              </form>
              <ErrorText text={errors.password} />
            </Section>
          )}

          {!oauth ? (
            <Section title="服务器">
              <div className="grid max-w-lg grid-cols-[1fr_6rem] gap-2">
                <Field label="IMAP 服务器">{(id) => <TextInput id={id} value={servers.imap_server} onChange={(e) => setServers({ ...servers, imap_server: e.target.value })} />}</Field>
                <Field label="端口">{(id) => <TextInput id={id} inputMode="numeric" value={servers.imap_port} onChange={(e) => setServers({ ...servers, imap_port: e.target.value })} />}</Field>
                <Field label="SMTP 服务器">{(id) => <TextInput id={id} value={servers.smtp_server} onChange={(e) => setServers({ ...servers, smtp_server: e.target.value })} />}</Field>
                <Field label="端口">{(id) => <TextInput id={id} inputMode="numeric" value={servers.smtp_port} onChange={(e) => setServers({ ...servers, smtp_port: e.target.value })} />}</Field>
                {(['imap', 'smtp'] as const).map((kind) => (
                  <Field key={kind} label={kind === 'imap' ? 'IMAP 加密方式' : 'SMTP 加密方式'} className="col-span-2">
                    {(id) => (
                      <select
                        id={id}
                        className="rounded-md border border-gray-300 py-1 pl-2 pr-8 text-sm"
                        value={kind === 'imap' ? servers.imap_security : servers.smtp_security}
                        onChange={(e) => setSecurity(kind, e.target.value as ConnectionSecurity)}
                      >
                        {SECURITY_CHOICES.map((c) => (
                          <option key={c.value} value={c.value}>
                            {c.label}
                          </option>
                        ))}
                      </select>
                    )}
                  </Field>
                ))}
                <Field label="SMTP 用户名（与邮箱地址不同时填写）" className="col-span-2">
                  {(id) => <TextInput id={id} autoComplete="off" value={servers.smtp_username} onChange={(e) => setServers({ ...servers, smtp_username: e.target.value })} />}
                </Field>
              </div>
              <div className="mt-2 max-w-lg">
                <Field label="密码（更换服务器或端口时必填）">
                  {(id) => <TextInput id={id} type="password" autoComplete="new-password" value={serverPassword} onChange={(e) => setServerPassword(e.target.value)} />}
                </Field>
              </div>
              <p className="mt-2 text-xs text-gray-500">保存前会测试登录；更换 IMAP 服务器或端口会清空本地邮件并重新同步。</p>
              <div className="mt-2">
                <Button
                  busy={busy === 'servers'}
                  onClick={() =>
                    void patch(
                      'servers',
                      {
                        imap_server: servers.imap_server,
                        imap_port: port(servers.imap_port),
                        smtp_server: servers.smtp_server,
                        smtp_port: port(servers.smtp_port),
                        imap_security: servers.imap_security,
                        smtp_security: servers.smtp_security,
                        smtp_username: servers.smtp_username.trim(),
                        ...(serverPassword ? { password: serverPassword } : {}),
                      },
                      '服务器设置已保存',
                    )
                  }
                >
                  测试并保存
                </Button>
              </div>
              <ErrorText text={errors.servers} />
            </Section>
          ) : null}

          <Section title="写作风格" hint="AI 起草回复时模仿的语气和习惯，最多 2000 字">
            <textarea
              aria-label="写作风格"
              className={`${inputCls} min-h-[80px] w-full max-w-2xl`}
              maxLength={2000}
              value={style}
              placeholder="例如：语气简洁礼貌，称呼对方为“您”，结尾署名“小王”。"
              onChange={(e) => setStyle(e.target.value)}
            />
            <div className="mt-2 flex items-center gap-3">
              <Button busy={busy === 'style'} disabled={style === (a.style_prompt ?? '')} onClick={() => void patch('style', { style_prompt: style }, '写作风格已保存')}>
                保存
              </Button>
              <span className="text-xs text-gray-400">{style.length} / 2000</span>
            </div>
            <ErrorText text={errors.style} />
          </Section>

          <Section title="AI 助手权限">
            <div className="mb-3 flex items-center gap-3">
              <label className="text-sm text-gray-700" htmlFor={`perm-${a.id}`}>
                新邮件处理
              </label>
              <select
                id={`perm-${a.id}`}
                className="rounded-md border border-gray-300 py-1 pl-2 pr-8 text-sm"
                value={a.ai_permission}
                onChange={(e) => void patch('permission', { ai_permission: e.target.value as 'readonly' | 'draft_review' }, 'AI 权限已更新')}
              >
                <option value="readonly">只分类，不起草</option>
                <option value="draft_review">起草回复，由我审核</option>
              </select>
            </div>
            <ErrorText text={errors.permission} />
            <div className="grid max-w-2xl grid-cols-2 gap-2 sm:grid-cols-3">
              {GRANT_LABELS.map((g) => (
                <label key={g.key} className="flex items-start gap-2 rounded-lg border border-gray-100 px-3 py-2 text-sm" title={g.hint}>
                  <input
                    type="checkbox"
                    className="mt-0.5 h-3.5 w-3.5 rounded border-gray-300 text-indigo-600 focus:ring-indigo-500"
                    checked={grants[g.key]}
                    onChange={(e) => void setGrant({ [g.key]: e.target.checked })}
                  />
                  <span>
                    <span className="block text-gray-800">{g.label}</span>
                    <span className="block text-xs text-gray-500">{g.hint}</span>
                  </span>
                </label>
              ))}
            </div>
          </Section>

          <div className="flex justify-end border-t border-gray-100 pt-4">
            <Button variant="danger" onClick={() => setConfirmDelete(true)}>
              <Icon name="trash" /> 删除账号
            </Button>
          </div>
        </div>
      ) : null}
      {confirmDelete ? (
        <ConfirmDialog
          title="删除账号"
          danger
          confirmLabel="删除账号"
          message={
            <>
              确定删除 <b>{a.email}</b> 吗？本机保存的该账号邮件、附件和密码都会删除；邮箱服务器上的邮件不受影响。
            </>
          }
          onClose={() => setConfirmDelete(false)}
          onConfirm={async () => {
            await api.deleteAccount(a.id);
            toast(`已删除 ${a.email}`, 'success');
            await refreshAccounts();
          }}
        />
      ) : null}
    </div>
  );
}

function Section({ title, hint, children }: { title: string; hint?: string; children: ReactNode }) {
  return (
    <section>
      <h4 className="text-sm font-medium text-gray-800">{title}</h4>
      {hint ? <p className="mb-2 text-xs text-gray-500">{hint}</p> : <div className="mb-2" />}
      {children}
    </section>
  );
}

function ErrorText({ text }: { text?: string }) {
  return text ? (
    <p role="alert" className="mt-1.5 text-xs text-red-600">
      {text}
    </p>
  ) : null;
}
