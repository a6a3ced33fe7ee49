// Adds a mail account from the address alone: a known provider fills in its
// servers (and shows how to get an authorisation code), an unknown domain is
// probed by the service, and the server fields stay open for manual entry.
// "测试连接" tries the login before anything is saved; saving tests again.
import { fieldErrors as errorsByField } from '../lib/attempt';
import { useEffect, useMemo, useRef, useState, type ChangeEvent } from 'react';
import { api, errorMessage, isAbort, type Account, type AccountInput, type ConnectionSecurity, type ProvidersAnswer } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, Field, TextInput } from '../components/ui';
import { explainError } from '../lib/errorText';
import { matchProvider, probeable } from '../lib/providers';
import { SECURITY_CHOICES, portAfterSecurityChange } from '../settings/connectionSecurity';
import { OAuthSignInOffer } from '../oauth/OAuthSection';

type Probe =
  | { state: 'idle' }
  | { state: 'probing' }
  | { state: 'found'; note: string; servers: string }
  | { state: 'none' };

interface Servers {
  imap_server: string;
  imap_port: string;
  imap_security: ConnectionSecurity;
  smtp_server: string;
  smtp_port: string;
  smtp_security: ConnectionSecurity;
  smtp_username: string;
}

const EMPTY_SERVERS: Servers = {
  imap_server: '',
  imap_port: '',
  imap_security: 'auto',
  smtp_server: '',
  smtp_port: '',
  smtp_security: 'auto',
  smtp_username: '',
};

const selectCls = 'w-full rounded-md border border-gray-300 py-1.5 pl-2 pr-8 text-sm';

function toPort(text: string): number | null {
  const n = Number.parseInt(text.trim(), 10);
  return Number.isFinite(n) && n > 0 ? n : null;
}

export function AccountSetup({
  onAdded,
  autoFocus,
}: {
  /** `smtpWarning`: the account was added, but sending through it failed the check */
  onAdded: (a: Account, smtpWarning?: string) => void;
  autoFocus?: boolean;
}) {
  const [providers, setProviders] = useState<ProvidersAnswer | null>(null);
  const [email, setEmail] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [password, setPassword] = useState('');
  const [servers, setServers] = useState<Servers>(EMPTY_SERVERS);
  const [showServers, setShowServers] = useState(false);
  const [probe, setProbe] = useState<Probe>({ state: 'idle' });
  const [test, setTest] = useState<{ ok: boolean; detail: string; certificate: string | null } | null>(null);
  // The local bridge's certificate the user chose to trust, by fingerprint.
  const [pin, setPin] = useState<string | null>(null);
  const [busy, setBusy] = useState<'test' | 'add' | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const edited = useRef(false);

  useEffect(() => {
    api.providers().then(setProviders, () => setProviders({ providers: [], manual_note: '' }));
  }, []);

  const preset = useMemo(() => (providers ? matchProvider(email, providers.providers) : null), [email, providers]);

  // Probe unknown domains once the address looks complete and typing pauses.
  useEffect(() => {
    setTest(null);
    // Servers found for an earlier address do not belong to this one.
    if (!edited.current) setServers(EMPTY_SERVERS);
    if (!providers || preset) {
      setProbe({ state: 'idle' });
      return;
    }
    if (!probeable(email)) {
      setProbe({ state: 'idle' });
      // A finished address whose domain cannot be probed (an IP address, a
      // local name): straight to the manual fields once typing pauses.
      if (!/^[^@\s]+@[^@\s]+$/.test(email.trim())) return;
      const t = setTimeout(() => {
        setProbe({ state: 'none' });
        setShowServers(true);
      }, 700);
      return () => clearTimeout(t);
    }
    const ctl = new AbortController();
    const t = setTimeout(() => {
      setProbe({ state: 'probing' });
      api.probe(email.trim(), ctl.signal).then(
        (answer) => {
          if (answer.found) {
            setProbe({
              state: 'found',
              note: answer.note,
              servers: `IMAP ${answer.imap_server}:${answer.imap_port} · SMTP ${answer.smtp_server}:${answer.smtp_port}`,
            });
            if (!edited.current) {
              setServers({
                ...EMPTY_SERVERS,
                imap_server: answer.imap_server,
                imap_port: String(answer.imap_port),
                smtp_server: answer.smtp_server,
                smtp_port: String(answer.smtp_port),
              });
            }
          } else {
            setProbe({ state: 'none' });
            setShowServers(true);
          }
        },
        (err) => {
          if (!isAbort(err)) setProbe({ state: 'none' });
        },
      );
    }, 700);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [email, preset, providers]);

  const input = (): AccountInput => {
    const body: AccountInput = { email: email.trim(), password };
    if (displayName.trim()) body.display_name = displayName.trim();
    if (showServers || probe.state === 'found') {
      if (servers.imap_server.trim()) body.imap_server = servers.imap_server.trim();
      if (toPort(servers.imap_port)) body.imap_port = toPort(servers.imap_port);
      if (servers.smtp_server.trim()) body.smtp_server = servers.smtp_server.trim();
      if (toPort(servers.smtp_port)) body.smtp_port = toPort(servers.smtp_port);
      body.imap_security = servers.imap_security;
      body.smtp_security = servers.smtp_security;
      if (servers.smtp_username.trim()) body.smtp_username = servers.smtp_username.trim();
    }
    if (pin) body.tls_pin_sha256 = pin;
    return body;
  };

  const fail = (err: unknown) => {
    setFieldErrors(errorsByField(err));
    setError(errorMessage(err));
  };

  const runTest = async (trusted: string | null = pin) => {
    setBusy('test');
    setError(null);
    setFieldErrors({});
    setTest(null);
    try {
      const body = input();
      if (trusted) body.tls_pin_sha256 = trusted;
      const answer = await api.testAccount(body);
      setTest({ ok: answer.ok, detail: answer.detail, certificate: answer.certificate_sha256 ?? null });
    } catch (err) {
      fail(err);
    } finally {
      setBusy(null);
    }
  };

  const add = async () => {
    setBusy('add');
    setError(null);
    setFieldErrors({});
    try {
      // A login the server refuses is an expected answer of the test, not a
      // failed request: test first unless this input just passed it. Only a
      // failed IMAP login stops the adding; an SMTP failure is reported with it.
      if (!test?.ok) {
        const answer = await api.testAccount(input());
        if (!(answer.imap_ok ?? answer.ok)) {
          setTest({ ok: false, detail: answer.detail, certificate: answer.certificate_sha256 ?? null });
          setBusy(null);
          return;
        }
      }
      const { account } = await api.addAccount(input());
      onAdded(account, account.smtp_warning);
    } catch (err) {
      fail(err);
      setBusy(null);
    }
  };

  const setSecurity = (kind: 'imap' | 'smtp') => (e: ChangeEvent<HTMLSelectElement>) => {
    edited.current = true;
    const to = e.target.value as ConnectionSecurity;
    setServers((s) => {
      const portKey = kind === 'imap' ? 'imap_port' : 'smtp_port';
      const securityKey = kind === 'imap' ? 'imap_security' : 'smtp_security';
      return { ...s, [securityKey]: to, [portKey]: portAfterSecurityChange(kind, s[portKey], s[securityKey], to) };
    });
    setTest(null);
  };

  const setServer = (k: keyof Servers) => (e: ChangeEvent<HTMLInputElement>) => {
    edited.current = true;
    setServers((s) => ({ ...s, [k]: e.target.value }));
    setTest(null);
    setPin(null);
  };

  const canSubmit = email.trim() !== '' && password !== '' && busy === null;
  // The provider's advice is shown once: in its note when there is one, else as the password hint.
  // After a successful test it has done its job and goes.
  const adviceInNote = !!preset || probe.state === 'found' || (probe.state === 'none' && !!providers?.manual_note);
  const hint = test?.ok || adviceInNote ? undefined : '多数邮箱需要在网页版开启 IMAP/SMTP 后获取授权码';

  return (
    <form
      className="space-y-4"
      aria-label="添加邮箱账号"
      onSubmit={(e) => {
        e.preventDefault();
        if (canSubmit) void add();
      }}
    >
      <Field label="邮箱地址" error={fieldErrors.email}>
        {(id, d) => (
          <TextInput
            id={id}
            aria-describedby={d}
            type="email"
            autoComplete="email"
            autoFocus={autoFocus}
            placeholder="name@example.com"
            value={email}
            invalid={!!fieldErrors.email}
            onChange={(e) => {
              setEmail(e.target.value);
              setError(null);
            }}
          />
        )}
      </Field>
      <OAuthSignInOffer email={email} />
      <Field label="发件人名称" error={fieldErrors.display_name} hint="收件人看到的名字，可留空">
        {(id, d) => (
          <TextInput
            id={id}
            aria-describedby={d}
            autoComplete="name"
            placeholder="例如：李娜"
            maxLength={100}
            value={displayName}
            onChange={(e) => setDisplayName(e.target.value)}
          />
        )}
      </Field>

      {test?.ok ? null : preset ? (
        <div className="rounded-lg border border-indigo-100 bg-indigo-50 px-3 py-2 text-sm text-indigo-900" data-testid="provider-note">
          <div className="mb-0.5 flex items-center gap-1.5 font-medium">
            <Icon name="check" className="h-4 w-4" /> 已识别：{preset.name}
          </div>
          <p className="text-indigo-800/90">{preset.note}</p>
        </div>
      ) : probe.state === 'probing' ? (
        <div className="flex items-center gap-2 rounded-lg bg-gray-50 px-3 py-2 text-sm text-gray-600" role="status">
          <Spinner /> 正在探测服务器配置…
        </div>
      ) : probe.state === 'found' ? (
        <div className="rounded-lg border border-emerald-100 bg-emerald-50 px-3 py-2 text-sm text-emerald-900" data-testid="provider-note">
          <p>{probe.note}</p>
          <p className="mt-1 font-mono text-xs text-emerald-800/80">{probe.servers}</p>
        </div>
      ) : probe.state === 'none' && providers?.manual_note ? (
        <div className="rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-900" data-testid="provider-note">
          {providers.manual_note}
        </div>
      ) : null}

      <Field label="密码或授权码" error={fieldErrors.password} hint={hint}>
        {(id, d) => (
          <TextInput
            id={id}
            aria-describedby={d}
            type="password"
            autoComplete="current-password"
            value={password}
            invalid={!!fieldErrors.password}
            onChange={(e) => {
              setPassword(e.target.value);
              setTest(null);
            }}
          />
        )}
      </Field>

      <div>
        <button
          type="button"
          className="flex items-center gap-1 text-sm text-indigo-600 hover:text-indigo-800"
          aria-expanded={showServers}
          onClick={() => setShowServers((v) => !v)}
        >
          <Icon name={showServers ? 'chevronDown' : 'chevronRight'} className="h-3.5 w-3.5" />
          手动设置服务器
        </button>
        {showServers ? (
          <div className="mt-3 grid grid-cols-[1fr_6rem] gap-3" data-testid="server-fields">
            <Field label="IMAP 服务器" error={fieldErrors.imap_server}>
              {(id) => (
                <TextInput id={id} value={servers.imap_server} placeholder={preset?.imap_server ?? 'imap.example.com'} onChange={setServer('imap_server')} />
              )}
            </Field>
            <Field label="IMAP 端口" error={fieldErrors.imap_port}>
              {(id) => (
                <TextInput id={id} inputMode="numeric" value={servers.imap_port} placeholder={String(preset?.imap_port ?? 993)} onChange={setServer('imap_port')} />
              )}
            </Field>
            <Field label="IMAP 加密方式" className="col-span-2">
              {(id) => (
                <select id={id} className={selectCls} value={servers.imap_security} onChange={setSecurity('imap')}>
                  {SECURITY_CHOICES.map((c) => (
                    <option key={c.value} value={c.value}>
                      {c.label}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Field label="SMTP 服务器" error={fieldErrors.smtp_server}>
              {(id) => (
                <TextInput id={id} value={servers.smtp_server} placeholder={preset?.smtp_server ?? 'smtp.example.com'} onChange={setServer('smtp_server')} />
              )}
            </Field>
            <Field label="SMTP 端口" error={fieldErrors.smtp_port}>
              {(id) => (
                <TextInput id={id} inputMode="numeric" value={servers.smtp_port} placeholder={String(preset?.smtp_port ?? 465)} onChange={setServer('smtp_port')} />
              )}
            </Field>
            <Field label="SMTP 加密方式" className="col-span-2">
              {(id) => (
                <select id={id} className={selectCls} value={servers.smtp_security} onChange={setSecurity('smtp')}>
                  {SECURITY_CHOICES.map((c) => (
                    <option key={c.value} value={c.value}>
                      {c.label}
                    </option>
                  ))}
                </select>
              )}
            </Field>
            <Field label="SMTP 用户名" className="col-span-2" hint="与邮箱地址不同时填写，留空则用邮箱地址登录">
              {(id, d) => (
                <TextInput id={id} aria-describedby={d} value={servers.smtp_username} autoComplete="off" onChange={setServer('smtp_username')} />
              )}
            </Field>
          </div>
        ) : null}
      </div>

      {test ? (
        <div
          role="status"
          data-testid="account-test-result"
          className={`flex items-start gap-2 rounded-lg px-3 py-2 text-sm ${test.ok ? 'bg-emerald-50 text-emerald-800' : 'bg-red-50 text-red-700'}`}
        >
          <Icon name={test.ok ? 'check' : 'alert'} className="mt-0.5 h-4 w-4 shrink-0" />
          <span title={explainError(test.detail).raw ?? undefined}>{test.detail ? explainError(test.detail).text : test.ok ? '连接成功' : '连接失败'}</span>
        </div>
      ) : null}
      {test && !test.ok && test.certificate ? (
        <div className="space-y-2 rounded-lg border border-amber-200 bg-amber-50 px-3 py-2 text-sm text-amber-900">
          <p>证书 SHA-256 指纹：</p>
          <code data-testid="certificate-fingerprint" className="block break-all font-mono text-xs">
            {test.certificate}
          </code>
          <p className="text-xs">请与本机服务显示的指纹逐位核对，一致后再信任。之后只接受这一张证书。</p>
          <Button
            onClick={() => {
              setPin(test.certificate);
              void runTest(test.certificate);
            }}
            disabled={busy !== null}
          >
            信任此证书
          </Button>
        </div>
      ) : null}
      {error ? (
        <div role="alert" className="whitespace-pre-line rounded-lg bg-red-50 px-3 py-2 text-sm text-red-700">
          {error}
        </div>
      ) : null}

      <div className="flex justify-end gap-2 pt-1">
        <Button onClick={() => void runTest(pin)} disabled={!canSubmit} busy={busy === 'test'}>
          测试连接
        </Button>
        <Button type="submit" variant="primary" disabled={!canSubmit} busy={busy === 'add'}>
          添加账号
        </Button>
      </div>
    </form>
  );
}
