// The compose workbench: every open draft is a tab, saved as it is typed. Its
// code (with the editor library) is loaded only when the workbench is opened.
// Esc closes it and keeps every draft; Ctrl+Enter sends the one shown.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { api, type ComposeExtras, type ContactGroup } from '../api';
import { Icon, Spinner } from '../components/Icon';
import { Button, IconButton, useToast } from '../components/ui';
import { attempt } from '../lib/attempt';
import type { DraftTab } from '../lib/draftStore';
import { composeShortcutFor } from '../lib/keyboard';
import { useApp } from '../state';
import { DraftPane, SAVE_TEXT } from './DraftPane';
import { ExtrasDialog } from './ExtrasDialog';
import { startNewDraft } from './start';
import { draftStore } from './store';
import { closedTabText } from './useDraftPane';

const REFRESH_MS = 30_000;

export default function Workbench({ draftId, onClose, onShow, onOpenDrafts }: {
  draftId?: number;
  onClose: () => void;
  /** Puts the draft shown into the address bar. */
  onShow: (id: number) => void;
  onOpenDrafts: () => void;
}) {
  const store = draftStore();
  const snap = useSyncExternalStore(store.subscribe, store.snapshot);
  const { accounts, settings } = useApp();
  const toast = useToast();
  const [ready, setReady] = useState(false);
  const [groups, setGroups] = useState<ContactGroup[]>([]);
  const [extras, setExtras] = useState<ComposeExtras>({ templates: [], signatures: [] });
  const [extrasOpen, setExtrasOpen] = useState(false);

  // A new draft is made once even when the effect runs twice (development mode).
  const madeNew = useRef(false);
  useEffect(() => {
    let live = true;
    void (async () => {
      await store.restore();
      if (draftId !== undefined) {
        await attempt(() => store.open(draftId), { toast, prefix: '无法打开草稿：' });
      } else if (!store.snapshot().tabs.length && accounts[0] && !madeNew.current) {
        madeNew.current = true;
        const id = await attempt(() => startNewDraft(accounts[0], settings), { toast, prefix: '无法新建邮件：' });
        if (id !== undefined) await attempt(() => store.open(id), { toast });
      }
      if (live) setReady(true);
    })();
    return () => {
      live = false;
    };
    // The draft to show comes from the address; the rest is read once.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draftId]);

  useEffect(() => {
    api.groups().then(({ groups: g }) => setGroups(g), () => {});
    api.composeExtras().then(setExtras, () => {});
  }, []);

  // Esc anywhere in the workbench closes it (fields and dialogs that use Esc
  // themselves stop it first); the drafts stay.
  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (e.defaultPrevented || composeShortcutFor(e) !== 'close') return;
      if (document.querySelector('[role=dialog][aria-modal=true]')) return;
      e.preventDefault();
      // Leaving the field first: an address typed but not yet made a chip is
      // taken into the draft when its field loses the focus.
      if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
      onClose();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, [onClose]);

  // Tabs follow what happened to their drafts elsewhere (a scheduled send that
  // went out, another window): checked when the workbench opens, whenever the
  // page comes back to the front, and every half minute while it is open.
  useEffect(() => {
    if (!ready) return;
    const check = () => {
      void store.refresh().then((closed) => {
        for (const d of closed) toast(closedTabText(d), 'info');
        if (!store.snapshot().tabs.length && closed.length) onClose();
      });
    };
    check();
    const onVisible = () => {
      if (document.visibilityState === 'visible') check();
    };
    const timer = setInterval(check, REFRESH_MS);
    window.addEventListener('focus', check);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', check);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, [ready, store, toast, onClose]);

  const active = snap.tabs.find((t) => t.draft.id === snap.active) ?? null;
  useEffect(() => {
    if (ready && active && active.draft.id !== draftId) onShow(active.draft.id);
  }, [ready, active, draftId, onShow]);

  const newDraft = async () => {
    const acc = accounts.find((a) => a.id === active?.draft.account_id) ?? accounts[0];
    if (!acc) return;
    const id = await attempt(() => startNewDraft(acc, settings), { toast, prefix: '无法新建邮件：' });
    if (id !== undefined) await attempt(() => store.open(id), { toast });
  };

  const closeTab = (id: number) => {
    void store.close(id).then(() => {
      if (!store.snapshot().tabs.length) onClose();
    });
  };

  return (
    <div className="fixed inset-0 z-40 flex flex-col bg-gray-50" role="region" aria-label="写邮件" data-testid="workbench">
      <div className="flex h-11 shrink-0 items-center gap-1 border-b border-gray-200 bg-white px-2">
        <div className="flex min-w-0 flex-1 items-end gap-0.5 self-stretch overflow-x-auto" role="tablist" aria-label="打开的草稿">
          {snap.tabs.map((t) => (
            <TabButton key={t.draft.id} tab={t} active={t.draft.id === snap.active} onClick={() => store.activate(t.draft.id)} onClose={() => closeTab(t.draft.id)} />
          ))}
          <IconButton label="新邮件" onClick={() => void newDraft()} className="mb-1.5 ml-1">
            <Icon name="plus" />
          </IconButton>
        </div>
        <Button variant="ghost" onClick={() => setExtrasOpen(true)}>
          模板与签名
        </Button>
        <Button variant="ghost" onClick={onOpenDrafts}>
          <Icon name="draft" /> 草稿与待审
        </Button>
        <IconButton label="关闭（Esc，草稿保留）" onClick={onClose}>
          <Icon name="x" className="h-5 w-5" />
        </IconButton>
      </div>
      {!ready ? (
        <div className="flex flex-1 items-center justify-center text-sm text-gray-500" role="status">
          <Spinner className="mr-2" /> 正在打开草稿…
        </div>
      ) : active ? (
        <DraftPane
          key={active.draft.id}
          tab={active}
          groups={groups}
          extras={extras}
          onManage={() => setExtrasOpen(true)}
          onDone={() => {
            store.drop(active.draft.id);
            if (!store.snapshot().tabs.length) onClose();
          }}
        />
      ) : (
        <div className="flex flex-1 flex-col items-center justify-center gap-3 text-sm text-gray-500">
          <p>{accounts.length ? '没有打开的草稿' : '请先添加邮箱账号'}</p>
          {accounts.length ? (
            <Button variant="primary" onClick={() => void newDraft()}>
              写新邮件
            </Button>
          ) : null}
        </div>
      )}
      {extrasOpen ? <ExtrasDialog extras={extras} onSaved={setExtras} onClose={() => setExtrasOpen(false)} /> : null}
    </div>
  );
}

function TabButton({ tab, active, onClick, onClose }: { tab: DraftTab; active: boolean; onClick: () => void; onClose: () => void }) {
  const title = tab.draft.subject.trim() || '新邮件';
  return (
    <div
      role="tab"
      aria-selected={active}
      data-testid="draft-tab"
      className={`group flex max-w-[14rem] shrink-0 items-center gap-1.5 rounded-t-md border border-b-0 px-3 py-1.5 text-sm ${
        active ? 'border-gray-200 bg-gray-50 text-gray-900' : 'border-transparent text-gray-500 hover:bg-gray-100'
      }`}
    >
      <button type="button" className="min-w-0 truncate" onClick={onClick} title={title}>
        {title}
      </button>
      <span
        className={`h-1.5 w-1.5 shrink-0 rounded-full ${tab.save === 'saved' ? 'bg-emerald-500' : tab.save === 'error' ? 'bg-red-500' : 'bg-amber-400'}`}
        title={SAVE_TEXT[tab.save]}
      />
      <button type="button" aria-label={`关闭“${title}”（草稿保留）`} onClick={onClose} className="rounded p-0.5 text-gray-400 hover:bg-gray-200 hover:text-gray-700">
        <Icon name="x" className="h-3 w-3" />
      </button>
    </div>
  );
}
