// The stored conversations: pinned first, then the latest. Each can be
// opened, pinned, renamed in place or deleted (after asking).
import { useState } from 'react';
import type { ChatSession } from '../api/agent';
import { Icon } from '../components/Icon';
import { Button, ConfirmDialog, IconButton, inputCls, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import type { AgentStore } from './agentStore';

export function SessionList({ store, sessions, current, error, onOpen }: { store: AgentStore; sessions: ChatSession[] | null; current: number | null; error: string | null; onOpen: (id: number | null) => void }) {
  const toast = useToast();
  const [renaming, setRenaming] = useState<{ id: number; title: string } | null>(null);
  const [deleting, setDeleting] = useState<ChatSession | null>(null);

  const saveRename = async () => {
    if (!renaming) return;
    const r = renaming;
    setRenaming(null);
    await attempt(() => store.rename(r.id, r.title.trim().slice(0, 60)), { toast, prefix: '重命名失败：' });
  };

  return (
    <nav aria-label="对话列表" className="flex h-full flex-col">
      <div className="p-3">
        <Button variant="primary" className="w-full" onClick={() => onOpen(null)}>
          <Icon name="plus" className="h-4 w-4" /> 新对话
        </Button>
      </div>
      {error ? (
        <p role="alert" className="px-3 text-xs text-red-600">
          {error}
        </p>
      ) : null}
      <ul className="min-h-0 flex-1 space-y-0.5 overflow-y-auto px-2 pb-3">
        {(sessions ?? []).map((s) => (
          <li key={s.id} className={`group flex items-center gap-1 rounded-md pr-1 ${s.id === current ? 'bg-indigo-50' : 'hover:bg-gray-50'}`} data-testid="chat-session">
            {renaming?.id === s.id ? (
              <input
                autoFocus
                aria-label="会话名称"
                maxLength={60}
                value={renaming.title}
                onChange={(e) => setRenaming({ id: s.id, title: e.target.value })}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void saveRename();
                  if (e.key === 'Escape') {
                    e.stopPropagation();
                    setRenaming(null);
                  }
                }}
                onBlur={() => void saveRename()}
                className={`${inputCls} m-1 min-w-0 flex-1 py-1`}
              />
            ) : (
              <button
                type="button"
                onClick={() => onOpen(s.id)}
                aria-current={s.id === current ? 'true' : undefined}
                className="flex min-w-0 flex-1 items-center gap-1.5 px-2 py-1.5 text-left text-sm text-gray-800"
              >
                {s.pinned ? <Icon name="flag" className="h-3.5 w-3.5 shrink-0 text-indigo-500" title="已置顶" /> : null}
                <span className="truncate">{s.title}</span>
              </button>
            )}
            {renaming?.id !== s.id ? (
              <div className="flex shrink-0 opacity-0 focus-within:opacity-100 group-hover:opacity-100">
                <IconButton label={s.pinned ? `取消置顶 ${s.title}` : `置顶 ${s.title}`} onClick={() => void attempt(() => store.pin(s.id, !s.pinned), { toast })}>
                  <Icon name="flag" className="h-3.5 w-3.5" />
                </IconButton>
                <IconButton label={`重命名 ${s.title}`} onClick={() => setRenaming({ id: s.id, title: s.title })}>
                  <Icon name="edit" className="h-3.5 w-3.5" />
                </IconButton>
                <IconButton label={`删除 ${s.title}`} onClick={() => setDeleting(s)}>
                  <Icon name="trash" className="h-3.5 w-3.5" />
                </IconButton>
              </div>
            ) : null}
          </li>
        ))}
        {sessions && !sessions.length ? <li className="px-2 py-4 text-center text-xs text-gray-400">还没有对话</li> : null}
      </ul>
      {deleting ? (
        <ConfirmDialog
          title="删除对话"
          danger
          confirmLabel="删除"
          message={`删除「${deleting.title}」及其全部消息？此操作不可撤销。`}
          onConfirm={async () => {
            await store.remove(deleting.id);
            if (deleting.id === current) onOpen(null);
          }}
          onClose={() => setDeleting(null)}
        />
      ) : null}
    </nav>
  );
}
