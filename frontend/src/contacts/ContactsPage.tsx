// The address book: contacts collected from mail and added by hand, one per
// address, with the views 全部 / 自动收集 / 手动添加 / 未分组 and the groups
// (create, rename, delete, add and remove members). A contact's details are
// edited in place; changing an address carries its group memberships along.
import { useCallback, useEffect, useState } from 'react';
import { api, errorMessage, type Contact, type ContactCounts, type ContactGroup, type ContactQuery } from '../api';
import { Icon } from '../components/Icon';
import { LoadState } from '../components/LoadState';
import { Button, ConfirmDialog, Field, IconButton, Modal, TextInput, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import { formatRelative } from '../lib/format';
import { useEscapeToClose } from '../hooks/useEscapeToClose';

// Who wrote a contact row; only the user's own rows make an address one the
// agent may mail unattended.
const SOURCE_LABELS: Record<string, string> = { user: '手动', collected: '自动', agent: 'AI', api: 'API' };

type ViewKey = { kind: 'all' | 'auto' | 'manual' | 'ungrouped' } | { kind: 'group'; id: number };

const VIEWS: { kind: 'all' | 'auto' | 'manual' | 'ungrouped'; label: string }[] = [
  { kind: 'all', label: '全部联系人' },
  { kind: 'auto', label: '自动收集' },
  { kind: 'manual', label: '手动添加' },
  { kind: 'ungrouped', label: '未分组' },
];

function queryOf(v: ViewKey, q: string): ContactQuery {
  const base: ContactQuery = { q: q.trim() || undefined, limit: 500 };
  if (v.kind === 'auto' || v.kind === 'manual') return { ...base, source: v.kind };
  if (v.kind === 'ungrouped') return { ...base, ungrouped: true };
  if (v.kind === 'group') return { ...base, group_id: v.id };
  return base;
}

export default function ContactsPage({ onClose, onWrite }: { onClose: () => void; onWrite: (to: string) => void }) {
  const toast = useToast();
  const [view, setView] = useState<ViewKey>({ kind: 'all' });
  const [q, setQ] = useState('');
  const [contacts, setContacts] = useState<Contact[] | null>(null);
  const [counts, setCounts] = useState<ContactCounts | null>(null);
  const [groups, setGroups] = useState<ContactGroup[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const [editing, setEditing] = useState<Contact | 'new' | null>(null);
  const [groupDialog, setGroupDialog] = useState<ContactGroup | 'new' | null>(null);
  const [deleting, setDeleting] = useState<{ kind: 'contact'; c: Contact } | { kind: 'group'; g: ContactGroup } | null>(null);
  const [reload, setReload] = useState(0);
  const refresh = useCallback(() => setReload((r) => r + 1), []);

  useEffect(() => {
    const ctl = new AbortController();
    const t = setTimeout(() => {
      api.contacts(queryOf(view, q), ctl.signal).then(
        (r) => {
          setContacts(r.contacts);
          setCounts(r.counts);
          setError(null);
        },
        (err) => setError(errorMessage(err)),
      );
    }, 150);
    return () => {
      clearTimeout(t);
      ctl.abort();
    };
  }, [view, q, reload]);

  useEffect(() => {
    api.groups().then((r) => setGroups(r.groups), () => {});
  }, [reload]);

  useEscapeToClose(onClose);

  useEffect(() => setSelected(new Set()), [view]);

  const group = view.kind === 'group' ? groups.find((g) => g.id === view.id) : undefined;
  const title = group ? `联系组：${group.name}` : VIEWS.find((v) => v.kind === view.kind)?.label ?? '';
  const emails = [...selected];

  const addTo = async (gid: number) => {
    const r = await attempt(() => api.addMembers(gid, emails), { toast });
    if (r) {
      toast(`已加入 ${r.added} 人`, 'success');
      refresh();
    }
  };
  const removeFromGroup = async () => {
    if (!group) return;
    const r = await attempt(() => api.removeMembers(group.id, emails), { toast });
    if (r) {
      toast(`已移出 ${r.removed} 人`, 'success');
      setSelected(new Set());
      refresh();
    }
  };

  return (
    <div className="fixed inset-0 z-30 flex bg-white" role="region" aria-label="通讯录">
      <nav className="flex w-60 shrink-0 flex-col border-r border-gray-200 bg-gray-50 p-3">
        <h1 className="mb-3 px-2 pt-1 text-lg font-semibold text-gray-900">通讯录</h1>
        <ul className="space-y-0.5">
          {VIEWS.map((v) => (
            <li key={v.kind}>
              <button
                type="button"
                aria-current={view.kind === v.kind ? 'page' : undefined}
                onClick={() => setView({ kind: v.kind })}
                className={`flex w-full items-center rounded-md px-2 py-1.5 text-left text-sm ${view.kind === v.kind ? 'bg-indigo-100 font-medium text-indigo-800' : 'text-gray-700 hover:bg-gray-200/60'}`}
              >
                <span className="flex-1">{v.label}</span>
                <span className="text-xs text-gray-400">{counts ? counts[v.kind] : ''}</span>
              </button>
            </li>
          ))}
        </ul>
        <div className="mt-4 flex items-center justify-between px-2 text-xs font-semibold text-gray-400">
          联系组
          <IconButton label="新建联系组" onClick={() => setGroupDialog('new')}>
            <Icon name="plus" className="h-3.5 w-3.5" />
          </IconButton>
        </div>
        <ul className="mt-1 space-y-0.5" aria-label="联系组">
          {groups.map((g) => (
            <li key={g.id}>
              <button
                type="button"
                aria-current={view.kind === 'group' && view.id === g.id ? 'page' : undefined}
                onClick={() => setView({ kind: 'group', id: g.id })}
                className={`flex w-full items-center rounded-md px-2 py-1.5 text-left text-sm ${view.kind === 'group' && view.id === g.id ? 'bg-indigo-100 font-medium text-indigo-800' : 'text-gray-700 hover:bg-gray-200/60'}`}
              >
                <span className="flex-1 truncate">{g.name}</span>
                <span className="text-xs text-gray-400">{g.member_count}</span>
              </button>
            </li>
          ))}
          {!groups.length ? <li className="px-2 text-xs text-gray-400">还没有联系组</li> : null}
        </ul>
      </nav>
      <div className="flex min-w-0 flex-1 flex-col">
        <div className="flex items-center gap-2 border-b border-gray-100 px-6 py-3">
          <h2 className="text-base font-semibold text-gray-900">{title}</h2>
          {group ? (
            <>
              <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => setGroupDialog(group)}>
                重命名
              </Button>
              <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => setDeleting({ kind: 'group', g: group })}>
                删除联系组
              </Button>
              {group.members.length ? (
                <Button variant="ghost" className="px-2 py-1 text-xs" onClick={() => onWrite(group.members.join(', '))}>
                  给全组写信
                </Button>
              ) : null}
            </>
          ) : null}
          <div className="ml-auto flex items-center gap-2">
            <input
              type="search"
              aria-label="搜索联系人"
              placeholder="搜索姓名或地址"
              value={q}
              onChange={(e) => setQ(e.target.value)}
              className="w-56 rounded-md border border-gray-300 px-3 py-1.5 text-sm"
            />
            <Button variant="primary" onClick={() => setEditing('new')}>
              <Icon name="plus" /> 添加联系人
            </Button>
            <IconButton label="关闭" onClick={onClose}>
              <Icon name="x" className="h-5 w-5" />
            </IconButton>
          </div>
        </div>
        {selected.size ? (
          <div className="flex items-center gap-2 border-b border-indigo-100 bg-indigo-50 px-6 py-1.5 text-xs text-indigo-800" data-testid="contact-batch">
            已选择 {selected.size} 人
            <select
              aria-label="加入联系组"
              value=""
              onChange={(e) => e.target.value && void addTo(Number(e.target.value))}
              className="rounded border border-indigo-200 bg-white px-1 py-0.5"
            >
              <option value="">加入联系组…</option>
              {groups.map((g) => (
                <option key={g.id} value={g.id}>
                  {g.name}
                </option>
              ))}
            </select>
            {group ? (
              <Button variant="ghost" className="px-2 py-0.5 text-xs" onClick={() => void removeFromGroup()}>
                移出本组
              </Button>
            ) : null}
            <Button variant="ghost" className="px-2 py-0.5 text-xs" onClick={() => onWrite(emails.join(', '))}>
              写信
            </Button>
            <Button variant="ghost" className="px-2 py-0.5 text-xs" onClick={() => setSelected(new Set())}>
              取消选择
            </Button>
          </div>
        ) : null}
        <div className="scroll-thin min-h-0 flex-1 overflow-y-auto">
          <LoadState data={contacts} error={error} onRetry={refresh} className="p-6" empty={(contacts) => (!contacts.length ? <p className="p-10 text-center text-sm text-gray-400">{q.trim() ? '没有匹配的联系人' : '这里还没有联系人'}</p> : null)}>
            {(contacts) => (
              <table className="w-full text-sm" data-testid="contact-table">
                <thead className="sticky top-0 bg-white text-left text-xs text-gray-400">
                  <tr>
                    <th className="w-10 px-6 py-2" />
                    <th className="py-2">姓名</th>
                    <th className="py-2">地址</th>
                    <th className="py-2">来源</th>
                    <th className="py-2 text-right">往来</th>
                    <th className="px-6 py-2 text-right">最近</th>
                  </tr>
                </thead>
                <tbody>
                  {contacts.map((c) => (
                    <tr key={c.email} className="cursor-pointer border-t border-gray-50 hover:bg-gray-50" onClick={() => setEditing(c)} data-testid="contact-row">
                      <td className="px-6 py-2" onClick={(e) => e.stopPropagation()}>
                        <input
                          type="checkbox"
                          aria-label={`选择 ${c.email}`}
                          checked={selected.has(c.email)}
                          onChange={() =>
                            setSelected((s) => {
                              const n = new Set(s);
                              if (n.has(c.email)) n.delete(c.email);
                              else n.add(c.email);
                              return n;
                            })
                          }
                        />
                      </td>
                      <td className="py-2 text-gray-900">{c.name || <span className="text-gray-400">（未命名）</span>}</td>
                      <td className="py-2 text-gray-600">{c.email}</td>
                      <td className="py-2 text-xs text-gray-500">{c.sources.map((s) => SOURCE_LABELS[s] ?? '自动').join('、')}</td>
                      <td className="py-2 text-right tabular-nums text-gray-500">{c.use_count}</td>
                      <td className="px-6 py-2 text-right text-xs text-gray-400">{c.last_seen_at ? formatRelative(c.last_seen_at.replace(' ', 'T') + 'Z') : ''}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </LoadState>
        </div>
      </div>
      {editing ? (
        <ContactDialog
          contact={editing === 'new' ? null : editing}
          onClose={() => setEditing(null)}
          onSaved={refresh}
          onDelete={(c) => {
            setEditing(null);
            setDeleting({ kind: 'contact', c });
          }}
        />
      ) : null}
      {groupDialog ? <GroupDialog group={groupDialog === 'new' ? null : groupDialog} onClose={() => setGroupDialog(null)} onSaved={refresh} /> : null}
      {deleting ? (
        <ConfirmDialog
          title={deleting.kind === 'contact' ? '删除联系人' : '删除联系组'}
          message={
            deleting.kind === 'contact'
              ? `删除 ${deleting.c.email}？它也会从所有联系组中移除；以后的往来邮件会再次自动收集它。`
              : `删除联系组“${deleting.g.name}”？组内的联系人不会被删除。`
          }
          confirmLabel="删除"
          danger
          onConfirm={async () => {
            if (deleting.kind === 'contact') await api.deleteContact(deleting.c.id);
            else {
              await api.deleteGroup(deleting.g.id);
              setView({ kind: 'all' });
            }
            refresh();
          }}
          onClose={() => setDeleting(null)}
        />
      ) : null}
    </div>
  );
}

function ContactDialog({ contact, onClose, onSaved, onDelete }: { contact: Contact | null; onClose: () => void; onSaved: () => void; onDelete: (c: Contact) => void }) {
  const [form, setForm] = useState({ email: contact?.email ?? '', name: contact?.name ?? '', phone: contact?.phone ?? '', notes: contact?.notes ?? '' });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    setErrors({});
    setMessage(null);
    const input = contact
      ? {
          ...(form.email.trim() !== contact.email ? { email: form.email } : {}),
          ...(form.name !== contact.name ? { name: form.name } : {}),
          ...(form.phone !== contact.phone ? { phone: form.phone } : {}),
          ...(form.notes !== contact.notes ? { notes: form.notes } : {}),
        }
      : form;
    const ok = await attempt(() => (contact ? api.patchContact(contact.id, input) : api.createContact(input)), { fields: setErrors, message: setMessage });
    setBusy(false);
    if (ok) {
      onSaved();
      onClose();
    }
  };
  const field = (key: keyof typeof form, label: string) => (
    <Field label={label} error={errors[key]}>
      {(id) => <TextInput id={id} value={form[key]} onChange={(e) => setForm({ ...form, [key]: e.target.value })} invalid={!!errors[key]} />}
    </Field>
  );
  return (
    <Modal
      title={contact ? '编辑联系人' : '添加联系人'}
      onClose={onClose}
      footer={
        <>
          {contact ? (
            <Button variant="ghost" className="mr-auto text-red-600" onClick={() => onDelete(contact)}>
              删除
            </Button>
          ) : null}
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={() => void save()}>
            保存
          </Button>
        </>
      }
    >
      <div className="space-y-3">
        {field('email', '邮箱地址')}
        {field('name', '姓名')}
        {field('phone', '电话')}
        {field('notes', '备注')}
        {contact && contact.account_rows > 1 ? <p className="text-xs text-gray-500">该地址与 {contact.account_rows} 个账号有往来，修改会同时作用于全部记录。</p> : null}
        {message ? (
          <p role="alert" className="text-sm text-red-600">
            {message}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}

function GroupDialog({ group, onClose, onSaved }: { group: ContactGroup | null; onClose: () => void; onSaved: () => void }) {
  const [name, setName] = useState(group?.name ?? '');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const save = async () => {
    setBusy(true);
    const ok = await attempt(() => (group ? api.renameGroup(group.id, name) : api.createGroup(name)), { message: setError });
    setBusy(false);
    if (ok) {
      onSaved();
      onClose();
    }
  };
  return (
    <Modal
      title={group ? '重命名联系组' : '新建联系组'}
      onClose={onClose}
      width="max-w-sm"
      footer={
        <>
          <Button onClick={onClose}>取消</Button>
          <Button variant="primary" busy={busy} onClick={() => void save()}>
            保存
          </Button>
        </>
      }
    >
      <Field label="组名" error={error}>
        {(id) => (
          <TextInput
            id={id}
            value={name}
            onChange={(e) => setName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void save();
            }}
          />
        )}
      </Field>
    </Modal>
  );
}
