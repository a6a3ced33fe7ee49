import { describe, expect, it } from 'vitest';
import { composeShortcutFor, SHORTCUTS, shortcutFor, type KeyLike } from './keyboard';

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
  ])('%s', (_n, e, enabled, want) => {
    expect(shortcutFor(e, enabled)).toBe(want);
  });
});

describe('the shortcut table', () => {
  it('every key the help lists does what the help says, and no key is listed twice', () => {
    const seen = new Set<string>();
    for (const s of SHORTCUTS) {
      for (const key of s.keys) {
        expect(seen.has(key), key).toBe(false);
        seen.add(key);
        expect(shortcutFor({ key, target: body }, true), key).toBe(s.action);
      }
    }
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
