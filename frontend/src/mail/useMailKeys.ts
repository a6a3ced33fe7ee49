// The keyboard shortcuts of the mail view, on the window and fed by the
// message frame too (its keys do not reach the window). Off while a page lies
// over the mail, and, but for Esc, while a dialog or a menu is open.
import { useCallback, useEffect, useRef, type RefObject } from 'react';
import type { EmailAction, EmailSummary } from '../api';
import { KeyReader, type KeyLike } from '../lib/keyboard';
import type { ReplyKind } from '../lib/quote';
import type { ListStore } from '../lib/listStore';
import type { Selection } from './useSelection';

const OPEN_DELAY_MS = 150;

export interface MailKeys {
  hidden: boolean;
  enabled: boolean;
  store: ListStore;
  sel: Selection;
  openAt: (index: number, item: EmailSummary) => void;
  /** The messages a command applies to. */
  targets: () => EmailSummary[];
  archiveToggle: (items: EmailSummary[]) => void;
  perform: (items: EmailSummary[], action: EmailAction | 'junk') => unknown;
  startMove: (items: EmailSummary[]) => void;
  undoLast: () => void;
  compose: () => void;
  /** Reply, reply all or forward the one message a command applies to. */
  answer: (kind: ReplyKind, item: EmailSummary) => void;
  goTo: (kind: 'inbox' | 'sent' | 'drafts' | 'archive') => void;
  openPalette: () => void;
  searchBox: RefObject<HTMLInputElement>;
  help: boolean;
  setHelp: (open: boolean) => void;
}

/** Installs the shortcuts; returns the handler for keys that come from elsewhere (true: taken). */
export function useMailKeys(k: MailKeys): (e: KeyLike) => boolean {
  const keyHandler = useRef<(e: KeyLike) => boolean>(() => false);
  const openTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const reader = useRef(new KeyReader());
  useEffect(() => () => {
    if (openTimer.current) clearTimeout(openTimer.current);
  }, []);
  // Read at the key press: the handler sees this render's cursor and selection.
  keyHandler.current = (e: KeyLike): boolean => {
    const { store, sel, openAt, targets, perform } = k;
    const { cursor, selection } = sel;
    if (k.hidden) return false;
    const action = reader.current.read(e, k.enabled);
    if (!action) return false;
    if (action !== 'escape' && document.querySelector('[role=dialog][aria-modal=true], [role=menu]')) return false;
    // The first key of a sequence ("g" of "g i") is taken and waits for the second.
    if (action === 'pending') return true;
    const count = store.total ?? 0;
    switch (action) {
      case 'next':
      case 'prev': {
        if (!count) return true;
        const next = action === 'next' ? Math.min(count - 1, cursor + 1) : Math.max(0, cursor < 0 ? 0 : cursor - 1);
        sel.moveTo(next);
        // The message under the cursor opens once the key is let go of for a
        // moment, so holding j does not open (and mark read) every message passed.
        if (openTimer.current) clearTimeout(openTimer.current);
        if (!selection.size) {
          openTimer.current = setTimeout(() => {
            openTimer.current = null;
            const it = store.item(next);
            if (it) openAt(next, it);
          }, OPEN_DELAY_MS);
        }
        // The list takes the focus from the control last clicked (a folder,
        // say), so that Enter then opens the message instead of pressing it.
        const active = document.activeElement;
        if (active instanceof HTMLElement && /^(BUTTON|A)$/.test(active.tagName)) {
          document.querySelector<HTMLElement>('[role=listbox][aria-label="邮件列表"]')?.focus({ preventScroll: true });
        }
        return true;
      }
      case 'open': {
        const it = cursor >= 0 ? store.item(cursor) : undefined;
        if (!it) return false;
        if (openTimer.current) clearTimeout(openTimer.current);
        openTimer.current = null;
        sel.setSelection(new Set());
        openAt(cursor, it);
        return true;
      }
      case 'archive':
        k.archiveToggle(targets());
        return true;
      case 'trash': {
        void perform(targets(), 'trash');
        return true;
      }
      case 'star': {
        const t = targets();
        if (t.length) void perform(t, t.every((i) => i.starred) ? 'unstar' : 'star');
        return true;
      }
      case 'unread': {
        const t = targets();
        if (t.length) void perform(t, t.every((i) => !i.is_read) ? 'read' : 'unread');
        return true;
      }
      case 'markRead':
      case 'markUnread': {
        const t = targets();
        if (t.length) void perform(t, action === 'markRead' ? 'read' : 'unread');
        return true;
      }
      case 'spam': {
        const t = targets();
        if (t.length) void perform(t, 'junk');
        return true;
      }
      case 'move':
        k.startMove(targets());
        return true;
      case 'undo':
        k.undoLast();
        return true;
      case 'select': {
        const it = cursor >= 0 ? store.item(cursor) : undefined;
        if (it) sel.toggle(cursor, it, false);
        return true;
      }
      case 'compose':
        k.compose();
        return true;
      case 'reply':
      case 'replyAll':
      case 'forward': {
        const t = targets();
        if (t.length === 1) k.answer(action, t[0]);
        return true;
      }
      case 'goInbox':
      case 'goSent':
      case 'goDrafts':
      case 'goArchive':
        k.goTo(({ goInbox: 'inbox', goSent: 'sent', goDrafts: 'drafts', goArchive: 'archive' } as const)[action]);
        return true;
      case 'palette':
        k.openPalette();
        return true;
      case 'search':
        k.searchBox.current?.focus();
        k.searchBox.current?.select();
        return true;
      case 'help':
        k.setHelp(true);
        return true;
      case 'escape':
        if (k.help) k.setHelp(false);
        else if (selection.size) sel.setSelection(new Set());
        else return false;
        return true;
    }
  };

  useEffect(() => {
    const on = (e: KeyboardEvent) => {
      if (keyHandler.current(e)) e.preventDefault();
    };
    window.addEventListener('keydown', on);
    return () => window.removeEventListener('keydown', on);
  }, []);
  return useCallback((e: KeyLike) => keyHandler.current(e), []);
}
