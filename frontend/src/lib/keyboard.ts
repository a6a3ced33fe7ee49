// Single-key shortcuts of the mail view. Keys typed into a field belong to the
// field; only Escape is taken from there (to leave the search box or a dialog).
// Shortcuts with Ctrl, Alt or Meta are the browser's and are left alone.

export type ShortcutAction =
  | 'next'
  | 'prev'
  | 'open'
  | 'archive'
  | 'trash'
  | 'star'
  | 'unread'
  | 'search'
  | 'help'
  | 'escape';

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  isComposing?: boolean;
  target?: EventTarget | null;
}

export interface Shortcut {
  action: ShortcutAction;
  /** KeyboardEvent.key values. */
  keys: string[];
  label: string;
}

// The one list of shortcuts: it drives both the key handling and the help.
export const SHORTCUTS: Shortcut[] = [
  { action: 'next', keys: ['j', 'ArrowDown'], label: '下一封（在阅读窗格中打开）' },
  { action: 'prev', keys: ['k', 'ArrowUp'], label: '上一封（在阅读窗格中打开）' },
  { action: 'open', keys: ['Enter'], label: '打开邮件' },
  { action: 'archive', keys: ['e'], label: '归档所选或正在阅读的邮件（归档文件夹中为取消归档）' },
  { action: 'trash', keys: ['#'], label: '删除所选或正在阅读的邮件' },
  { action: 'star', keys: ['s'], label: '加星标 / 取消星标' },
  { action: 'unread', keys: ['u'], label: '标为未读 / 已读' },
  { action: 'search', keys: ['/'], label: '搜索' },
  { action: 'help', keys: ['?'], label: '显示快捷键' },
  { action: 'escape', keys: ['Escape'], label: '关闭对话框 / 取消选择' },
];

const KEYS = new Map<string, ShortcutAction>(SHORTCUTS.flatMap((s) => s.keys.map((k) => [k, s.action] as const)));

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
  return KEY_NAMES[key] ?? key;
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

/** The action a key press stands for, or null when it is not a shortcut here. */
export function shortcutFor(e: KeyLike, enabled: boolean): ShortcutAction | null {
  if (e.isComposing) return null;
  if (e.key === 'Escape') return 'escape';
  if (!enabled || e.ctrlKey || e.metaKey || e.altKey) return null;
  if (isTypingTarget(e.target)) return null;
  const target = e.target as HTMLElement | null;
  // Enter on a button or link activates that control, not the shortcut.
  if (e.key === 'Enter' && target && typeof target.tagName === 'string' && /^(BUTTON|A)$/i.test(target.tagName)) {
    return null;
  }
  return KEYS.get(e.key) ?? null;
}
