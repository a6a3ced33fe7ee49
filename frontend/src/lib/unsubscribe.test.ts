import { describe, expect, it } from 'vitest';
import { needsConfirmation, unsubscribeMethod, unsubscribePage } from './unsubscribe';

describe('unsubscribeMethod', () => {
  it.each<[string, string[] | undefined, string | null]>([
    ['one-click first', ['open_url', 'mailto', 'one_click'], 'one_click'],
    ['then the mail', ['open_url', 'mailto'], 'mailto'],
    ['the page last', ['open_url'], 'open_url'],
    ['nothing known', ['carrier_pigeon'], null],
    ['not from a list', undefined, null],
  ])('%s', (_n, methods, want) => {
    expect(unsubscribeMethod(methods)).toBe(want);
  });
  it('asks before acting for the user, not before opening a page', () => {
    expect([needsConfirmation('one_click'), needsConfirmation('mailto'), needsConfirmation('open_url')]).toEqual([true, true, false]);
  });
});

describe('unsubscribePage', () => {
  it.each<[string, unknown, string | null]>([
    ['https', 'https://lists.example.com/u?id=1', 'https://lists.example.com/u?id=1'],
    ['plain http is not opened', 'http://lists.example.com/u', null],
    ['a script address', 'javascript:alert(1)', null],
    ['a data address', 'data:text/html,hi', null],
    ['credentials in the address', 'https://user:pw@example.com/', null],
    ['not an address', 'lists.example.com', null],
    ['not a string', 42, null],
  ])('%s', (_n, url, want) => {
    expect(unsubscribePage(url)).toBe(want);
  });
});
