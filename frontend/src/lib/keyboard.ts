// The shortcuts of the mail view: single keys, Shift with a letter, two-key
// sequences ("g i": g, then i within a moment) and Ctrl+K / Cmd+K for the
// command palette. Keys typed into a field belong to the field; only Escape
// is taken from there (to leave the search box or a dialog). Other shortcuts
// with Ctrl, Alt or Meta are the browser's and are left alone.

export type ShortcutAction =
  | 'next'
  | 'prev'
  | 'open'
  | 'archive'
  | 'trash'
  | 'star'
  | 'unread'
  | 'markRead'
  | 'markUnread'
  | 'select'
  | 'spam'
  | 'move'
  | 'undo'
  | 'compose'
  | 'reply'
  | 'replyAll'
  | 'forward'
  | 'goInbox'
  | 'goSent'
  | 'goDrafts'
  | 'goArchive'
  | 'palette'
  | 'search'
  | 'help'
  | 'escape';

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  isComposing?: boolean;
  target?: EventTarget | null;
}

export interface Shortcut {
  action: ShortcutAction;
  /** Key names: KeyboardEvent.key, "Shift+I" for a capital with Shift, "g i" for a sequence, "Ctrl+K". */
  keys: string[];
  label: string;
}

// The one list of shortcuts: it drives both the key handling and the help.
export const SHORTCUTS: Shortcut[] = [
  { action: 'next', keys: ['j', 'ArrowDown'], label: '下一封（在阅读窗格中打开）' },
  { action: 'prev', keys: ['k', 'ArrowUp'], label: '上一封（在阅读窗格中打开）' },
  { action: 'open', keys: ['Enter'], label: '打开邮件' },
  { action: 'compose', keys: ['c'], label: '写邮件' },
  { action: 'reply', keys: ['r'], label: '回复' },
  { action: 'replyAll', keys: ['a'], label: '全部回复' },
  { action: 'forward', keys: ['f'], label: '转发' },
  { action: 'archive', keys: ['e'], label: '归档所选或正在阅读的邮件（归档文件夹中为取消归档）' },
  { action: 'trash', keys: ['#'], label: '删除所选或正在阅读的邮件' },
  { action: 'spam', keys: ['!'], label: '标为垃圾邮件' },
  { action: 'move', keys: ['v'], label: '移动到…' },
  { action: 'undo', keys: ['z'], label: '撤销上一个操作' },
  { action: 'select', keys: ['x'], label: '选择 / 取消选择光标所在的邮件' },
  { action: 'star', keys: ['s'], label: '加星标 / 取消星标' },
  { action: 'unread', keys: ['u'], label: '标为未读 / 已读' },
  { action: 'markRead', keys: ['Shift+I'], label: '标为已读' },
  { action: 'markUnread', keys: ['Shift+U'], label: '标为未读' },
  { action: 'goInbox', keys: ['g i'], label: '转到收件箱' },
  { action: 'goSent', keys: ['g s'], label: '转到已发送' },
  { action: 'goDrafts', keys: ['g d'], label: '转到草稿箱' },
  { action: 'goArchive', keys: ['g a'], label: '转到归档' },
  { action: 'palette', keys: ['Ctrl+K'], label: '命令面板：查找操作、文件夹、联系人和邮件' },
  { action: 'search', keys: ['/'], label: '搜索' },
  { action: 'help', keys: ['?'], label: '显示快捷键' },
  { action: 'escape', keys: ['Escape'], label: '关闭对话框 / 取消选择' },
];

const KEYS = new Map<string, ShortcutAction>(SHORTCUTS.flatMap((s) => s.keys.map((k) => [k, s.action] as const)));
// First keys of the sequences.
const PREFIXES = new Set(SHORTCUTS.flatMap((s) => s.keys.filter((k) => / ./.test(k)).map((k) => k.split(' ')[0])));
/** How long the second key of a sequence may wait. */
export const SEQUENCE_MS = 1500;

// The workbench's own keys. They work inside the editor and the address
// fields too (that is where they are pressed), whatever the shortcut setting:
// sending and closing are commands, not single-letter shortcuts.
export type ComposeAction = 'send' | 'close';

export const COMPOSE_SHORTCUTS: { action: ComposeAction; keys: string[]; label: string }[] = [
  { action: 'send', keys: ['Ctrl+Enter'], label: '发送正在写的邮件' },
  { action: 'close', keys: ['Escape'], label: '关闭写邮件窗口（草稿保留）' },
];

export function composeShortcutFor(e: KeyLike): ComposeAction | null {
  if (e.isComposing) return null;
  if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !e.altKey) return 'send';
  if (e.key === 'Escape' && !e.ctrlKey && !e.metaKey && !e.altKey) return 'close';
  return null;
}

const KEY_NAMES: Record<string, string> = { ArrowDown: '↓', ArrowUp: '↑', Escape: 'Esc' };

/** How a key is written in the help. */
export function keyName(key: string): string {
  if (key === 'Ctrl+K') return 'Ctrl+K / ⌘K';
  return key.split(' ').map((k) => KEY_NAMES[k] ?? k).join(' 然后 ');
}

export function isTypingTarget(target: EventTarget | null | undefined): boolean {
  if (!target || typeof (target as Element).tagName !== 'string') return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toUpperCase();
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag === 'INPUT') {
    const type = ((el as HTMLInputElement).type || 'text').toLowerCase();
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color'].includes(type);
  }
  return el.isContentEditable === true;
}

/** What a key press reads as: an action, the first key of a sequence, or nothing. */
export type KeyRead = ShortcutAction | 'pending' | null;

/**
 * Reads key presses one after another, remembering the first key of a
 * sequence; any other key, or a pause, forgets it.
 */
export class KeyReader {
  private prefix: { key: string; at: number } | null = null;
  constructor(private readonly now: () => number = () => Date.now()) {}

  read(e: KeyLike, enabled: boolean): KeyRead {
    if (e.isComposing) return null;
    const prefix = this.prefix;
    this.prefix = null;
    if (e.key === 'Escape') return 'escape';
    if (!enabled || e.altKey || isTypingTarget(e.target)) return null;
    if (e.ctrlKey || e.metaKey) return e.key === 'k' || e.key === 'K' ? 'palette' : null;
    const target = e.target as HTMLElement | null;
    // Enter on a button or link activates that control, not the shortcut.
    if (e.key === 'Enter' && target && typeof target.tagName === 'string' && /^(BUTTON|A)$/i.test(target.tagName)) {
      return null;
    }
    const name = e.shiftKey && /^[A-Z]$/.test(e.key) ? `Shift+${e.key}` : e.key;
    if (prefix && this.now() - prefix.at <= SEQUENCE_MS) return KEYS.get(`${prefix.key} ${name}`) ?? null;
    if (PREFIXES.has(name)) {
      this.prefix = { key: name, at: this.now() };
      return 'pending';
    }
    return KEYS.get(name) ?? null;
  }
}

/** The action a single key press stands for, with no sequence under way. */
export function shortcutFor(e: KeyLike, enabled: boolean): KeyRead {
  return new KeyReader().read(e, enabled);
}
