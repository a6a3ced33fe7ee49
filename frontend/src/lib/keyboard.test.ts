import { describe, expect, it } from 'vitest';
import { composeShortcutFor, KeyReader, SEQUENCE_MS, SHORTCUTS, shortcutFor, type KeyLike } from './keyboard';

const el = (tagName: string, extra: Record<string, unknown> = {}) => ({ tagName, ...extra }) as unknown as EventTarget;
const body = el('BODY');

describe('shortcutFor', () => {
  it.each<[string, KeyLike, boolean, string | null]>([
    ['j moves down', { key: 'j', target: body }, true, 'next'],
    ['arrow up moves up', { key: 'ArrowUp', target: body }, true, 'prev'],
    ['Enter opens', { key: 'Enter', target: body }, true, 'open'],
    ['# deletes', { key: '#', target: body }, true, 'trash'],
    ['? shows help', { key: '?', target: body }, true, 'help'],
    ['/ focuses search', { key: '/', target: body }, true, 'search'],
    ['e, s, u', { key: 'e', target: body }, true, 'archive'],
    ['capital J is not j', { key: 'J', target: body }, true, null],
    ['Ctrl+s belongs to the browser', { key: 's', ctrlKey: true, target: body }, true, null],
    ['Meta+e belongs to the browser', { key: 'e', metaKey: true, target: body }, true, null],
    ['typing in the search box', { key: 'j', target: el('INPUT', { type: 'search' }) }, true, null],
    ['typing in a textarea', { key: 'e', target: el('TEXTAREA') }, true, null],
    ['a contenteditable body', { key: 's', target: el('DIV', { isContentEditable: true }) }, true, null],
    ['a focused checkbox still takes shortcuts', { key: 'j', target: el('INPUT', { type: 'checkbox' }) }, true, 'next'],
    ['Enter on a button presses the button', { key: 'Enter', target: el('BUTTON') }, true, null],
    ['Escape works even in a field', { key: 'Escape', target: el('INPUT', { type: 'text' }) }, true, 'escape'],
    ['switched off in the settings', { key: 'j', target: body }, false, null],
    ['Escape still works when switched off', { key: 'Escape', target: body }, false, 'escape'],
    ['an IME composition is not a shortcut', { key: 'j', isComposing: true, target: body }, true, null],
    ['Shift+I marks read', { key: 'I', shiftKey: true, target: body }, true, 'markRead'],
    ['Shift+U marks unread', { key: 'U', shiftKey: true, target: body }, true, 'markUnread'],
    ['i alone is nothing', { key: 'i', target: body }, true, null],
    ['! is spam', { key: '!', shiftKey: true, target: body }, true, 'spam'],
    ['Ctrl+K opens the palette', { key: 'k', ctrlKey: true, target: body }, true, 'palette'],
    ['Cmd+K opens the palette', { key: 'k', metaKey: true, target: body }, true, 'palette'],
    ['Ctrl+K belongs to the editor while typing', { key: 'k', ctrlKey: true, target: el('DIV', { isContentEditable: true }) }, true, null],
    ['Ctrl+K switched off', { key: 'k', ctrlKey: true, target: body }, false, null],
    ['g starts a sequence', { key: 'g', target: body }, true, 'pending'],
    ['r in a field is typing', { key: 'r', target: el('INPUT', { type: 'text' }) }, true, null],
  ])('%s', (_n, e, enabled, want) => {
    expect(shortcutFor(e, enabled)).toBe(want);
  });
});

// The presses a key name in the help stands for.
function presses(name: string): KeyLike[] {
  if (name === 'Ctrl+K') return [{ key: 'k', ctrlKey: true, target: body }];
  return name.split(' ').map((k) => (k.startsWith('Shift+') ? { key: k.slice(6), shiftKey: true, target: body } : { key: k, target: body }));
}

describe('the shortcut table', () => {
  it('every key the help lists does what the help says, and no key is listed twice', () => {
    const seen = new Set<string>();
    for (const s of SHORTCUTS) {
      for (const key of s.keys) {
        expect(seen.has(key), key).toBe(false);
        seen.add(key);
        const reader = new KeyReader();
        const reads = presses(key).map((p) => reader.read(p, true));
        expect(reads.slice(0, -1).every((r) => r === 'pending'), key).toBe(true);
        expect(reads[reads.length - 1], key).toBe(s.action);
      }
    }
  });
});

describe('KeyReader sequences', () => {
  it.each<[string, string[], number, (string | null)[]]>([
    ['g then s goes to Sent', ['g', 's'], 0, ['pending', 'goSent']],
    ['g then an unknown key is nothing, and the key after is itself', ['g', 'q', 's'], 0, ['pending', null, 'star']],
    ['a pause forgets the g: s stars', ['g', 's'], SEQUENCE_MS + 1, ['pending', 'star']],
    ['g g waits again only after a fresh g', ['g', 'g', 'i'], 0, ['pending', null, null]],
    ['Escape forgets the g', ['g', 'Escape', 'i'], 0, ['pending', 'escape', null]],
  ])('%s', (_n, keys, pause, want) => {
    let t = 1000;
    const reader = new KeyReader(() => t);
    const got = keys.map((key) => {
      const r = reader.read({ key, target: body }, true);
      t += pause;
      return r;
    });
    expect(got).toEqual(want);
  });
});

describe('composeShortcutFor', () => {
  it.each<[string, KeyLike, string | null]>([
    ['Ctrl+Enter in the editor sends', { key: 'Enter', ctrlKey: true, target: el('DIV', { isContentEditable: true }) }, 'send'],
    ['Cmd+Enter sends too', { key: 'Enter', metaKey: true, target: body }, 'send'],
    ['Enter alone is a new paragraph', { key: 'Enter', target: el('DIV', { isContentEditable: true }) }, null],
    ['Escape in a field closes', { key: 'Escape', target: el('INPUT', { type: 'text' }) }, 'close'],
    ['Ctrl+Enter while composing with an IME is not a send', { key: 'Enter', ctrlKey: true, isComposing: true, target: body }, null],
  ])('%s', (_n, e, want) => {
    expect(composeShortcutFor(e)).toBe(want);
  });
});
