// A stand-in for the local service while developing the front end: serves
// dist/ and answers the API routes from canned, in-memory data. Not shipped.
//
//   node dev/stub-server.mjs [--port 8799] [--scenario main|welcome] [--emails 100000]
//
// POST /__stub/reset?scenario=…&emails=…&build=stale resets the data (the
// screenshot script uses it to visit each screen).
import http from 'node:http';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { join, extname, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const DIST = process.env.STUB_DIST ?? resolve(dirname(fileURLToPath(import.meta.url)), '..', 'dist');

const CATEGORIES = [
  { key: 'work', label: '工作', color: '#6366f1', badge_cls: 'bg-indigo-100 text-indigo-700' },
  { key: 'personal', label: '个人', color: '#10b981', badge_cls: 'bg-emerald-100 text-emerald-700' },
  { key: 'notification', label: '通知', color: '#0ea5e9', badge_cls: 'bg-sky-100 text-sky-700' },
  { key: 'verification', label: '验证码', color: '#f59e0b', badge_cls: 'bg-amber-100 text-amber-700' },
  { key: 'promo', label: '营销', color: '#f43f5e', badge_cls: 'bg-rose-100 text-rose-600' },
  { key: 'social', label: '社交', color: '#8b5cf6', badge_cls: 'bg-violet-100 text-violet-700' },
];

const PROVIDERS = [
  { name: 'QQ 邮箱', domains: ['qq.com'], note: '需在 QQ 邮箱网页版设置-账号中开启 IMAP/SMTP 服务；密码填短信获取的授权码（非 QQ 密码）', imap_server: 'imap.qq.com', imap_port: 993, smtp_server: 'smtp.qq.com', smtp_port: 465 },
  { name: '网易 163', domains: ['163.com'], note: '需开启 IMAP/SMTP；密码填授权码（非登录密码）。163 授权码有有效期，失效后 Velmo 会提醒你重新授权', imap_server: 'imap.163.com', imap_port: 993, smtp_server: 'smtp.163.com', smtp_port: 465 },
];
const MANUAL_NOTE = '未识别的服务商：请查阅邮箱帮助页，手动填写 IMAP/SMTP 服务器与端口，密码通常为授权码或应用密码';

const SENDERS = [
  ['张伟', 'zhang.wei@example.com'], ['李娜', 'li.na@example.org'], ['王芳', 'wang.fang@example.net'],
  ['GitHub', 'noreply@github.example'], ['招商银行', 'service@bank.example'], ['刘洋', 'liu.yang@example.com'],
  ['陈静', 'chen.jing@example.org'], ['京东', 'newsletter@shop.example'], ['Alice Smith', 'alice@example.com'],
  ['项目管理系统', 'pm@tools.example'],
];
const SUBJECTS = [
  '关于下周项目评审会议的安排', '您的账单已出：3 月信用卡对账单', '周末一起去爬山吗？', '[velmo] 新的合并请求 #%d',
  '验证码：%d（10 分钟内有效）', '季度总结报告初稿，请审阅', '限时优惠：全场满 300 减 50', '有人评论了你的动态',
  'Re: 合同条款修改意见', '部署成功：生产环境 v2.%d', 'Weekly sync notes', '发票已开具，请查收附件',
];
const CATS = ['work', 'notification', 'personal', 'notification', 'verification', 'work', 'promo', 'social', 'work', 'notification', 'work', null];

function makeEmail(i, accountId, account, folder) {
  const s = SENDERS[i % SENDERS.length];
  const k = (i * 7) % SUBJECTS.length;
  const when = new Date(Date.now() - i * 37 * 60 * 1000 - 5 * 60 * 1000);
  return {
    id: accountId * 1_000_000 + i + 1,
    account_id: accountId,
    account_email: account.email,
    account_color: account.color,
    folder,
    uid: 200000 - i,
    subject: SUBJECTS[k].replace('%d', String(1000 + (i % 9000))),
    sender_name: s[0],
    sender_email: s[1],
    date: when.toISOString().replace('Z', '+00:00'),
    snippet: '你好，附上本周的进展和下一步计划，请在周五前确认。如有问题随时联系我，谢谢！',
    is_read: i % 4 !== 0 ? true : false,
    starred: i % 11 === 0,
    archived_local: false,
    has_attachments: i % 6 === 0,
    needs_reply: i % 13 === 0,
    category: CATS[k],
    importance: i % 17 === 0 ? 'high' : 'normal',
    reply_reason: i % 13 === 0 ? '对方询问会议时间' : '',
  };
}

let state;

function reset({ scenario = 'main', emails = 100000, build = 'current' } = {}) {
  const accounts =
    scenario === 'welcome'
      ? []
      : [
          { id: 1, email: 'me@example.com', has_password: true, provider_name: '自定义', imap_server: 'imap.example.com', imap_port: 993, smtp_server: 'smtp.example.com', smtp_port: 465, color: '#6366f1', auth_type: 'password', oauth_provider: null, ai_permission: 'draft_review', ai_grants: null, is_ai_mailbox: false, style_prompt: null, status: 'ok', status_detail: null, last_sync_at: new Date(Date.now() - 3 * 60000).toISOString().replace('Z', '+00:00') },
          { id: 2, email: 'work@163.com', has_password: true, provider_name: '网易 163', imap_server: 'imap.163.com', imap_port: 993, smtp_server: 'smtp.163.com', smtp_port: 465, color: '#10b981', auth_type: 'password', oauth_provider: null, ai_permission: 'readonly', ai_grants: { read: true, draft: false, organize: true, send: false, delete: false }, is_ai_mailbox: false, style_prompt: '语气简洁礼貌。', status: 'syncing', status_detail: '同步中：已收 125 封', last_sync_at: null },
        ];
  const mail = [];
  if (accounts.length) {
    for (let i = 0; i < emails; i++) mail.push(makeEmail(i, 1, accounts[0], 'INBOX'));
    for (let i = 0; i < 40; i++) mail.push(makeEmail(i + 3, 2, accounts[1], i < 30 ? 'INBOX' : 'Archived'));
    for (let i = 0; i < 25; i++) mail.push(makeEmail(i + 50, 1, accounts[0], 'Archived'));
  }
  state = {
    build,
    accounts,
    mail,
    byId: new Map(mail.map((m) => [m.id, m])),
    folders: {
      1: ['INBOX', 'Drafts', 'Sent', 'Archived', 'Junk', 'Trash', '项目', '项目/2025', '项目/客户资料', 'Newsletters'],
      2: ['INBOX', '已发送', '草稿箱', 'Archived', '垃圾邮件', '已删除'],
    },
    settings: {
      poll_interval_minutes: 1, digest_time: '07:00', ui_font: 'large', body_font: 'standard',
      allow_remote_images: false, update_check_enabled: true, auto_update_enabled: true, contacts_auto_collect: false,
      desktop_notifications_enabled: true, shortcuts_enabled: true,
      notify_types: { new_mail: true, ai_draft: true, digest: true, account_error: true },
      auto_insert_signature: false, ai_send_review: true, agent_brief_enabled: false, idle_exit_enabled: true,
      detected_proxy: null, effective_proxy: null,
    },
    notifications: accounts.length
      ? [
          { id: 5, type: 'new_mail', title: '收到 3 封新邮件：me@example.com', body: '张伟：关于下周项目评审会议的安排 等', ref_id: '1000001', is_read: false, created_at: iso(-2) },
          { id: 4, type: 'ai_draft', title: 'AI 已起草回复', body: '回复「合同条款修改意见」的草稿等待审核', ref_id: '1000009', is_read: false, created_at: iso(-40) },
          { id: 3, type: 'account_error', title: '邮箱连接异常：work@163.com', body: '连接超时', ref_id: '2', is_read: true, created_at: iso(-300) },
          { id: 2, type: 'digest', title: '今日邮件摘要', body: '昨天共收到 42 封邮件，其中 5 封需要回复。', ref_id: null, is_read: true, created_at: iso(-1500) },
        ]
      : [],
    nextNotification: 6,
    profiles: accounts.length ? [{ id: '3f9a0c1e', name: 'DeepSeek', base_url: 'https://api.deepseek.example/v1', model: 'deepseek-chat', has_api_key: true, context_window: 64000 }] : [],
    activeProfile: accounts.length ? '3f9a0c1e' : null,
    aiEnabled: true,
    jobs: new Map(),
    nextJob: 1,
    archivePending: accounts.length ? { count: 12, done: false } : { count: 0, done: true },
    trusted: new Set(),
  };
}

function iso(minutes) {
  return new Date(Date.now() + minutes * 60000).toISOString().replace('Z', '+00:00');
}

function folderItems(accountId) {
  const names = state.folders[accountId] ?? [];
  const unreadBy = new Map();
  for (const m of state.mail) if (m.account_id === accountId && !m.is_read) unreadBy.set(m.folder, (unreadBy.get(m.folder) ?? 0) + 1);
  return names.map((name) => {
    const lower = name.toLowerCase();
    const special =
      lower.includes('sent') || name.includes('已发送') ? 'sent'
      : lower.includes('draft') || name.includes('草稿') ? 'drafts'
      : lower.includes('junk') || name.includes('垃圾') ? 'junk'
      : lower.includes('trash') || name.includes('已删除') ? 'trash'
      : null;
    const unread = unreadBy.get(name) ?? 0;
    return { name, delim: '/', special_use: special, subscribed: true, is_system: name === 'INBOX' || !!special, is_archive: name === 'Archived', unread };
  });
}

function listEmails(q) {
  let items = state.mail;
  const text = (q.get('q') ?? '').trim();
  const accountId = q.get('account_id');
  const folder = q.get('folder');
  if (accountId) items = items.filter((m) => m.account_id === Number(accountId));
  if (text) {
    const t = text.toLowerCase();
    items = items.filter((m) => m.subject.toLowerCase().includes(t) || m.sender_name.toLowerCase().includes(t) || m.sender_email.includes(t) || m.snippet.includes(t));
  } else if (folder) items = items.filter((m) => m.folder === folder);
  else items = items.filter((m) => m.folder === 'INBOX');
  const bool = (k) => (q.has(k) ? q.get(k) === 'true' : null);
  const isRead = bool('is_read');
  if (isRead !== null) items = items.filter((m) => m.is_read === isRead);
  const starred = bool('starred');
  if (starred !== null) items = items.filter((m) => m.starred === starred);
  const att = bool('has_attachments');
  if (att !== null) items = items.filter((m) => m.has_attachments === att);
  if (q.get('category')) items = items.filter((m) => m.category === q.get('category'));
  for (const k of ['after', 'before']) {
    const v = q.get(k);
    if (!v) continue;
    if (!/^\d{4}-(0[1-9]|1[0-2])-\d{2}/.test(v)) return { status: 400, body: { detail: `${k} 需为日期（YYYY-MM-DD 或 ISO 日期时间）` } };
    const day = v.slice(0, 10);
    items = items.filter((m) => (k === 'after' ? m.date.slice(0, 10) >= day : m.date.slice(0, 10) <= day));
  }
  const limit = Math.min(200, Math.max(1, Number(q.get('limit') ?? 50)));
  const offset = Math.max(0, Number(q.get('offset') ?? 0));
  const page = items.slice(offset, offset + limit);
  // Search hits carry the passage around the match, as the service sends it.
  const withPassage = text
    ? page.map((m) => {
        const i = m.snippet.toLowerCase().indexOf(text.toLowerCase());
        return i < 0 ? m : { ...m, match_passage: { before: m.snippet.slice(0, i), match: m.snippet.slice(i, i + text.length), after: m.snippet.slice(i + text.length) } };
      })
    : page;
  return { status: 200, body: { total: items.length, items: withPassage } };
}

const PIXEL = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
const CHART = Buffer.from(
  '<svg xmlns="http://www.w3.org/2000/svg" width="480" height="160"><rect width="480" height="160" fill="#eef2ff"/><rect x="30" y="90" width="50" height="50" fill="#6366f1"/><rect x="110" y="60" width="50" height="80" fill="#6366f1"/><rect x="190" y="40" width="50" height="100" fill="#6366f1"/><rect x="270" y="70" width="50" height="70" fill="#a5b4fc"/><text x="350" y="90" font-size="18" fill="#312e81">季度销售额</text></svg>',
);

function detail(m, images) {
  const trusted = state.trusted.has(m.sender_email);
  const allowed = images || state.settings.allow_remote_images || trusted;
  const chart = allowed
    ? '<p><img src="/__stub/chart.svg" alt="图表" width="480" height="160"></p>'
    : '<p><span style="display:inline-block;padding:2px 8px;border:1px dashed #c4b5fd;border-radius:6px;color:#6d28d9;font-size:12px;background:#f5f3ff">[外部图片已拦截]</span></p>';
  const html =
    '<style>.hl{color:#4338ca;font-weight:600}</style>' +
    `<p>${m.sender_name === 'GitHub' ? 'Hi,' : '你好，'}</p>` +
    `<p>${m.snippet}</p>` +
    chart +
    '<table style="border-collapse:collapse;margin:12px 0"><tr><td style="border:1px solid #ddd;padding:4px 8px">阶段</td><td style="border:1px solid #ddd;padding:4px 8px" class="hl">进行中</td></tr>' +
    '<tr><td style="border:1px solid #ddd;padding:4px 8px">截止</td><td style="border:1px solid #ddd;padding:4px 8px">下周五</td></tr></table>' +
    '<p>详情见 <a href="https://example.com/report" target="_blank" rel="noopener noreferrer">在线报告</a>。</p>' +
    '<blockquote>上一封邮件的引用内容……</blockquote><p>祝好<br>' + m.sender_name + '</p>';
  return {
    ...m,
    recipients: ['me@example.com'],
    cc: m.id % 3 === 0 ? ['team@example.com'] : [],
    body_text: m.snippet,
    body_html: m.id % 29 === 0 ? null : html,
    remote_blocked: allowed ? 0 : 1,
    remote_img_count: 1,
    attachments: m.has_attachments
      ? [
          { id: m.id * 10 + 1, filename: '季度报告.pdf', mime: 'application/pdf', size: 284311, download_url: `/api/attachments/${m.id * 10 + 1}/download` },
          { id: m.id * 10 + 2, filename: 'chart.png', mime: 'image/png', size: 51234, download_url: `/api/attachments/${m.id * 10 + 2}/download` },
        ]
      : [],
  };
}

function act(m, action, folder) {
  switch (action) {
    case 'read': m.is_read = true; break;
    case 'unread': m.is_read = false; break;
    case 'star': m.starred = true; break;
    case 'unstar': m.starred = false; break;
    case 'archive': m.folder = 'Archived'; break;
    case 'unarchive': m.folder = 'INBOX'; break;
    case 'move': m.folder = folder; break;
    case 'trash': state.mail.splice(state.mail.indexOf(m), 1); state.byId.delete(m.id); break;
    default: return false;
  }
  return true;
}

function validationError(loc, msg, type = 'value_error') {
  return { status: 422, body: { detail: [{ loc: ['body', loc], msg, type }] } };
}

function putSettings(body) {
  const errors = [];
  const s = state.settings;
  const next = { ...s };
  for (const [k, v] of Object.entries(body)) {
    if (v === null || !(k in s)) continue;
    if (k === 'poll_interval_minutes') {
      const n = Number(v);
      if (!Number.isInteger(n)) errors.push({ loc: ['body', k], msg: '应为整数', type: 'int_parsing' });
      else if (n < 1 || n > 60) errors.push({ loc: ['body', k], msg: n < 1 ? '应大于等于 1' : '应小于等于 60', type: 'range' });
      else next[k] = n;
    } else if (k === 'digest_time') {
      const m = /^(\d+):(\d+)$/.exec(String(v));
      if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) errors.push({ loc: ['body', k], msg: 'digest_time 需为 HH:MM 格式', type: 'value_error' });
      else next[k] = v;
    } else if (k === 'notify_types') {
      next[k] = { ...s.notify_types, ...v };
    } else next[k] = v;
  }
  if (errors.length) return { status: 422, body: { detail: errors } };
  state.settings = next;
  return { status: 200, body: next };
}

function startJob(kind, ids, action) {
  const id = state.nextJob++;
  const job = { id, kind, account_id: null, status: 'running', progress: 0, stage: action, detail: '', result: null, started: Date.now(), ids, action };
  state.jobs.set(id, job);
  return id;
}

function jobView(job) {
  const t = (Date.now() - job.started) / 2500;
  if (job.status === 'running') {
    job.progress = Math.min(1, t);
    job.detail = job.progress < 0.5 ? '账号 1/2' : '账号 2/2';
    if (t >= 1) {
      for (const id of job.ids) {
        const m = state.byId.get(id);
        if (m) act(m, job.action, job.folder);
      }
      job.status = 'done';
      job.result = { updated: job.ids.length, failed: 0 };
    }
  }
  const { started, ids, action, folder, ...out } = job;
  return out;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : {};
}

function buildId() {
  if (state.build === 'stale') return 'a-newer-build';
  try {
    return JSON.parse(readFileSync(join(DIST, 'build-id.json'), 'utf8')).id;
  } catch {
    return null;
  }
}

async function api(req, url) {
  const p = url.pathname;
  const q = url.searchParams;
  const m = req.method;
  let mt;
  if (m === 'GET' && p === '/api/health') return { body: { status: 'ok', version: '0.1.0', db: 'ok', commit: 'd871895' } };
  if (m === 'GET' && p === '/api/system/paths') return { body: { data_dir: '/home/user/.local/share/Velmo', install_dir: '/opt/velmo', data_dir_overridden: false } };
  if (m === 'GET' && p === '/api/meta') return { body: { categories: CATEGORIES, frontend_build: buildId() } };
  if (m === 'POST' && p === '/api/quit') return { body: { ok: true } };
  if (p === '/api/settings') return m === 'GET' ? { body: state.settings } : putSettings(await readBody(req));
  if (m === 'GET' && p === '/api/providers') return { body: { providers: PROVIDERS, manual_note: MANUAL_NOTE } };
  if (m === 'POST' && p === '/api/accounts/probe') {
    const { email } = await readBody(req);
    await new Promise((r) => setTimeout(r, 400));
    if (String(email).endsWith('@company.example')) return { body: { found: true, imap_server: 'mail.company.example', imap_port: 993, smtp_server: 'mail.company.example', smtp_port: 465, note: '已自动探测服务器配置（来源：autoconfig），建议点「测试连接」确认后再保存' } };
    return { body: { found: false, note: null } };
  }
  if (m === 'POST' && p === '/api/accounts/test') {
    const b = await readBody(req);
    if (!/^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(b.email ?? '')) return { status: 400, body: { detail: '邮箱地址格式不正确' } };
    return { body: b.password === 'secret' ? { ok: true, detail: '连接成功（IMAP 登录通过）', provider: null } : { ok: false, detail: 'IMAP 登录失败：用户名或授权码错误', provider: null } };
  }
  if (m === 'POST' && p === '/api/accounts') {
    const b = await readBody(req);
    if (b.password !== 'secret') return { status: 400, body: { detail: 'IMAP 登录失败：用户名或授权码错误' } };
    const acc = { id: state.accounts.length + 1, email: b.email, has_password: true, provider_name: '自定义', imap_server: b.imap_server ?? 'imap.example.com', imap_port: 993, smtp_server: 'smtp.example.com', smtp_port: 465, color: '#6366f1', auth_type: 'password', oauth_provider: null, ai_permission: 'readonly', ai_grants: null, is_ai_mailbox: false, style_prompt: null, status: 'never_synced', status_detail: null, last_sync_at: null };
    state.accounts.push(acc);
    state.folders[acc.id] = ['INBOX', 'Sent', 'Trash'];
    return { body: { account: acc } };
  }
  if (m === 'GET' && p === '/api/accounts') return { body: { accounts: state.accounts } };
  if ((mt = /^\/api\/accounts\/(\d+)(\/.*)?$/.exec(p))) {
    const id = Number(mt[1]);
    const acc = state.accounts.find((a) => a.id === id);
    if (!acc) return { status: 404, body: { detail: '账号不存在' } };
    const rest = mt[2] ?? '';
    if (rest === '/sync' && m === 'POST') {
      acc.last_sync_at = new Date().toISOString().replace('Z', '+00:00');
      return { body: { started: true } };
    }
    if (rest === '/ai-grants' && m === 'PATCH') {
      const b = await readBody(req);
      acc.ai_grants = { read: !!b.read, draft: !!b.draft, organize: !!b.organize, send: !!b.send, delete: !!b.delete };
      if (b.is_ai_mailbox !== undefined && b.is_ai_mailbox !== null) acc.is_ai_mailbox = !!b.is_ai_mailbox;
      return { body: { ok: true, ai_grants: acc.ai_grants } };
    }
    if (rest === '/folders') {
      if (m === 'GET') return { body: { folders: folderItems(id) } };
      const names = state.folders[id];
      if (m === 'POST') {
        const { name } = await readBody(req);
        const clean = String(name ?? '').trim().replace(/\/+$/, '');
        if (!clean || clean.toUpperCase() === 'INBOX') return { status: 400, body: { detail: '文件夹名不合法' } };
        if (names.includes(clean)) return { status: 400, body: { detail: `文件夹「${clean}」已存在` } };
        names.push(clean);
        return { body: { ok: true, name: clean } };
      }
      const name = q.get('name');
      const guard = name?.toUpperCase() === 'INBOX' ? '收件箱不可改名或删除' : folderItems(id).find((f) => f.name === name)?.special_use ? '系统文件夹不可改名或删除' : null;
      if (m === 'PATCH') {
        const { new_name } = await readBody(req);
        const clean = String(new_name ?? '').trim().replace(/\/+$/, '');
        if (!clean || clean.toUpperCase() === 'INBOX' || clean === name) return { status: 400, body: { detail: '新名称不合法' } };
        if (guard) return { status: 400, body: { detail: guard } };
        names[names.indexOf(name)] = clean;
        for (const e of state.mail) if (e.account_id === id && e.folder === name) e.folder = clean;
        return { body: { ok: true, name: clean } };
      }
      if (m === 'DELETE') {
        if (name?.toUpperCase() === 'INBOX') return { status: 400, body: { detail: '收件箱不可删除' } };
        if (guard) return { status: 400, body: { detail: guard } };
        names.splice(names.indexOf(name), 1);
        return { body: { ok: true } };
      }
    }
    if (rest === '' && m === 'PATCH') {
      const b = await readBody(req);
      if (b.style_prompt && b.style_prompt.length > 2000) return validationError('style_prompt', '最多 2000 个字符');
      if (b.color) acc.color = b.color;
      if (b.style_prompt !== undefined) acc.style_prompt = b.style_prompt.trim() || null;
      if (b.ai_permission) acc.ai_permission = b.ai_permission;
      if (b.password !== undefined && b.password !== 'secret') return { status: 400, body: { detail: 'IMAP 登录失败：用户名或授权码错误' } };
      return { body: { ok: true, account: acc } };
    }
    if (rest === '' && m === 'DELETE') {
      state.accounts = state.accounts.filter((a) => a.id !== id);
      state.mail = state.mail.filter((e) => e.account_id !== id);
      return { body: { ok: true } };
    }
  }
  if (m === 'GET' && p === '/api/jobs/active') return { body: { jobs: [...state.jobs.values()].map(jobView).filter((j) => j.status === 'running') } };
  if (m === 'GET' && (mt = /^\/api\/jobs\/(\d+)$/.exec(p))) {
    const job = state.jobs.get(Number(mt[1]));
    return job ? { body: jobView(job) } : { status: 404, body: { detail: '任务不存在' } };
  }
  if (m === 'GET' && p === '/api/emails') return listEmails(q);
  if (m === 'GET' && p === '/api/emails/archived_pending') return { body: state.archivePending };
  if (m === 'POST' && p === '/api/emails/archived_migrate') {
    state.archivePending.done = true;
    const id = startJob('imap_batch', [], 'archive');
    return { body: { ok: true, job_id: id, migrating: state.archivePending.count } };
  }
  if (m === 'POST' && p === '/api/emails/archived_dismiss') {
    state.archivePending.done = true;
    return { body: { ok: true } };
  }
  if (m === 'POST' && p === '/api/emails/batch-action') {
    const b = await readBody(req);
    if (!b.ids?.length) return { status: 400, body: { detail: 'ids 为空' } };
    if (['trash', 'move', 'archive', 'unarchive'].includes(b.action)) {
      const id = startJob('imap_batch', b.ids, b.action);
      state.jobs.get(id).folder = b.folder;
      return { body: { ok: true, job_id: id } };
    }
    let updated = 0;
    for (const id of b.ids) {
      const e = state.byId.get(id);
      if (e && act(e, b.action)) updated++;
    }
    return { body: { ok: true, updated, failed: 0 } };
  }
  if ((mt = /^\/api\/emails\/(\d+)(\/action)?$/.exec(p))) {
    const e = state.byId.get(Number(mt[1]));
    if (!e) return { status: 404, body: { detail: '邮件不存在' } };
    if (m === 'GET' && !mt[2]) return { body: detail(e, q.get('images') === 'true') };
    if (m === 'POST' && mt[2]) {
      const b = await readBody(req);
      if (b.action === 'move' && !b.folder) return { status: 400, body: { detail: 'move 需要目标文件夹' } };
      if (!act(e, b.action, b.folder)) return { status: 400, body: { detail: `未知操作：${b.action}` } };
      return { body: { ok: true } };
    }
  }
  if (m === 'GET' && (mt = /^\/api\/attachments\/(\d+)\/download$/.exec(p))) {
    const pdf = Number(mt[1]) % 10 === 1;
    return {
      raw: pdf ? Buffer.from('%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj 2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj 3 0 obj<</Type/Page/MediaBox[0 0 300 200]/Parent 2 0 R>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n') : CHART,
      type: pdf ? 'application/pdf' : 'image/svg+xml',
      headers: { 'Content-Disposition': q.get('inline') === '1' ? 'inline' : 'attachment', 'X-Content-Type-Options': 'nosniff' },
    };
  }
  if (m === 'POST' && p === '/api/sender-lists') {
    const b = await readBody(req);
    state.trusted.add(String(b.pattern).trim().toLowerCase());
    return { body: { ok: true, id: 1 } };
  }
  if (m === 'GET' && p === '/api/notifications') {
    const unreadOnly = q.get('unread_only') === 'true';
    const items = state.notifications.filter((n) => !unreadOnly || !n.is_read).slice(0, 50);
    return { body: { unread: state.notifications.filter((n) => !n.is_read).length, items } };
  }
  if (m === 'POST' && p === '/api/notifications/read-all') {
    for (const n of state.notifications) n.is_read = true;
    return { body: { ok: true } };
  }
  if (m === 'POST' && p === '/api/notifications/clear-read') {
    const before = state.notifications.length;
    state.notifications = state.notifications.filter((n) => !n.is_read);
    return { body: { ok: true, deleted: before - state.notifications.length } };
  }
  if ((mt = /^\/api\/notifications\/(\d+)(\/read)?$/.exec(p))) {
    const n = state.notifications.find((x) => x.id === Number(mt[1]));
    if (!n) return { status: 404, body: { detail: '通知不存在' } };
    if (m === 'POST' && mt[2]) n.is_read = true;
    else if (m === 'DELETE') state.notifications = state.notifications.filter((x) => x !== n);
    return { body: { ok: true } };
  }
  if (m === 'GET' && p === '/api/ai/profiles') return { body: { profiles: state.profiles, active_profile_id: state.activeProfile, ai_enabled: state.aiEnabled } };
  if (m === 'PUT' && p === '/api/ai/enabled') {
    state.aiEnabled = !!(await readBody(req)).enabled;
    return { body: { ok: true, ai_enabled: state.aiEnabled } };
  }
  if (m === 'POST' && p === '/api/ai/profiles') {
    const b = await readBody(req);
    if (!b.name || b.name.length > 40) return validationError('name', '长度应为 1 到 40 个字符', 'string_too_long');
    const prof = { id: Math.random().toString(16).slice(2, 10), name: b.name.trim(), base_url: (b.base_url ?? '').trim(), model: (b.model ?? '').trim(), has_api_key: !!b.api_key, context_window: b.context_window || null };
    state.profiles.push(prof);
    if (!state.activeProfile) state.activeProfile = prof.id;
    return { body: { profile: prof } };
  }
  if ((mt = /^\/api\/ai\/profiles\/([^/]+)(\/activate)?$/.exec(p))) {
    const prof = state.profiles.find((x) => x.id === mt[1]);
    if (!prof) return { status: 404, body: { detail: 'AI 配置不存在' } };
    if (m === 'PUT' && mt[2]) {
      state.activeProfile = prof.id;
      return { body: { ok: true, active_profile_id: prof.id } };
    }
    if (m === 'PATCH') {
      const b = await readBody(req);
      if (b.context_window !== undefined && (b.context_window < 0 || b.context_window > 4000000)) return validationError('context_window', '应小于等于 4000000', 'less_than_equal');
      Object.assign(prof, { name: b.name?.trim() || prof.name, base_url: b.base_url ?? prof.base_url, model: b.model ?? prof.model });
      if (b.api_key !== undefined) prof.has_api_key = b.api_key !== '';
      if (b.context_window !== undefined) prof.context_window = b.context_window || null;
      return { body: { profile: prof } };
    }
    if (m === 'DELETE') {
      state.profiles = state.profiles.filter((x) => x !== prof);
      if (state.activeProfile === prof.id) state.activeProfile = state.profiles[0]?.id ?? null;
      return { body: { ok: true } };
    }
  }
  if (m === 'POST' && p === '/api/ai/models') return { body: { ok: true, models: ['deepseek-chat', 'deepseek-reasoner'], error: null } };
  if (m === 'POST' && p === '/api/ai/test') {
    const b = await readBody(req);
    if (!b.base_url || !b.model) return { body: { ok: false, model: b.model ?? '', reply: null, latency_ms: 0, error: '请先填写 Base URL 和模型名' } };
    return { body: { ok: true, model: b.model, reply: '你好！我可以帮你处理邮件。', latency_ms: 842, error: null } };
  }
  return { status: 404, body: { detail: 'Not Found' } };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml' };

export function startStub({ port = 0, scenario = 'main', emails = 100000 } = {}) {
  reset({ scenario, emails });
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    try {
      if (url.pathname === '/__stub/reset' && req.method === 'POST') {
        reset({
          scenario: url.searchParams.get('scenario') ?? 'main',
          emails: Number(url.searchParams.get('emails') ?? 100000),
          build: url.searchParams.get('build') ?? 'current',
        });
        res.writeHead(200).end('{}');
        return;
      }
      if (url.pathname === '/__stub/pixel.png') {
        res.writeHead(200, { 'Content-Type': 'image/png' }).end(PIXEL);
        return;
      }
      if (url.pathname === '/__stub/chart.svg') {
        res.writeHead(200, { 'Content-Type': 'image/svg+xml' }).end(CHART);
        return;
      }
      if (url.pathname.startsWith('/api/')) {
        const r = await api(req, url);
        if (r.raw) {
          res.writeHead(200, { 'Content-Type': r.type, ...r.headers }).end(r.raw);
          return;
        }
        res.writeHead(r.status ?? 200, { 'Content-Type': 'application/json' }).end(JSON.stringify(r.body));
        return;
      }
      let file = join(DIST, url.pathname);
      if (!file.startsWith(DIST) || !existsSync(file) || statSync(file).isDirectory()) file = join(DIST, 'index.html');
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
    } catch (err) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end('Internal Server Error');
      console.error(err);
    }
  });
  return new Promise((r) => server.listen(port, '127.0.0.1', () => r({ server, port: server.address().port, close: () => new Promise((c) => server.close(c)) })));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const arg = (name, def) => {
    const i = process.argv.indexOf(`--${name}`);
    return i > 0 ? process.argv[i + 1] : def;
  };
  const s = await startStub({ port: Number(arg('port', 8799)), scenario: arg('scenario', 'main'), emails: Number(arg('emails', 100000)) });
  console.log(`stub on http://127.0.0.1:${s.port}`);
}
