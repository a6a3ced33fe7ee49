import { describe, expect, it } from 'vitest';
import { parseRoute, routePath, settingsTabOf, type Route } from './routes';

describe('route table', () => {
  it.each<[string, Route]>([
    ['', { name: 'mail' }],
    ['#/', { name: 'mail' }],
    ['#/settings', { name: 'settings', tab: 'general' }],
    ['#/settings/ai', { name: 'settings', tab: 'ai' }],
    ['#/settings/accounts/', { name: 'settings', tab: 'accounts' }],
    // "new" is a literal segment and wins over the tab parameter.
    ['#/settings/accounts/new', { name: 'addAccount' }],
    ['#/settings/nonsense', { name: 'settings', tab: 'general' }],
    ['#/elsewhere/deep', { name: 'mail' }],
    ['#/compose/12', { name: 'compose', draftId: 12 }],
    ['#/compose/0x1', { name: 'compose' }],
    ['#/drafts/bogus', { name: 'drafts', tab: 'pending_review' }],
  ])('parses %j', (hash, want) => {
    expect(parseRoute(hash)).toEqual(want);
  });

  it.each<Route>([{ name: 'mail' }, { name: 'settings', tab: 'about' }, { name: 'settings', tab: 'accounts' }, { name: 'addAccount' }, { name: 'compose' }, { name: 'compose', draftId: 3 }, { name: 'drafts', tab: 'sent' }, { name: 'contacts' }, { name: 'senderLists' }, { name: 'assistant' }, { name: 'assistant', sessionId: 12 }])(
    'builds a path that parses back to %j',
    (r) => {
      expect(parseRoute(`#${routePath(r)}`)).toEqual(r);
    },
  );

  it('names the settings tab shown', () => {
    expect(settingsTabOf({ name: 'mail' })).toBeNull();
    expect(settingsTabOf({ name: 'addAccount' })).toBe('accounts');
    expect(settingsTabOf({ name: 'settings', tab: 'ai' })).toBe('ai');
  });
});
