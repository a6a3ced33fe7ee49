import { describe, expect, it } from 'vitest';
import { GROUP_LIMIT, matchEntries, type PaletteEntry } from './commands';

const entry = (group: PaletteEntry['group'], label: string, extra: Partial<PaletteEntry> = {}): PaletteEntry => ({ id: `${group}:${label}`, group, label, run: () => {}, ...extra });
const entries = [
  entry('操作', '归档', { hint: 'e', keywords: 'archive' }),
  entry('操作', '写邮件', { hint: 'c', keywords: 'compose new' }),
  entry('文件夹', '已发送', { hint: 'me@velmo.test', keywords: 'Sent' }),
  entry('文件夹', 'Projects/Alpha', { hint: 'work@velmo.test' }),
  ...Array.from({ length: GROUP_LIMIT + 2 }, (_, i) => entry('文件夹', `Box ${i}`)),
];

describe('matchEntries', () => {
  it.each<[string, string, string[]]>([
    ['nothing typed: the actions', '', ['归档', '写邮件']],
    ['by label', '归档', ['归档']],
    ['by keyword, any case', 'SENT', ['已发送']],
    ['every word, in any order', 'alpha work', ['Projects/Alpha']],
    ['a word that matches nothing', 'alpha zebra', []],
    ['a few per group', 'box', Array.from({ length: GROUP_LIMIT }, (_, i) => `Box ${i}`)],
  ])('%s', (_n, q, want) => {
    expect(matchEntries(q, entries).map((e) => e.label)).toEqual(want);
  });
});
