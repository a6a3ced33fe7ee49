import { describe, expect, it } from 'vitest';
import { looksLikeCode, quoteLevel, splitQuotes } from './quotes';

describe('quotes', () => {
  it.each([
    ['plain', 0, 'plain'],
    ['> one', 1, 'one'],
    ['>> two', 2, 'two'],
    ['> > two, spaced', 2, 'two, spaced'],
    ['>no space', 1, 'no space'],
    ['a > b is not a quote', 0, 'a > b is not a quote'],
  ])('%j', (line, level, text) => {
    expect(quoteLevel(line)).toEqual({ level, text });
  });

  it('groups runs by depth and keeps the order', () => {
    const text = 'Thanks!\r\n\r\nOn Monday Ann wrote:\n> Can you check?\n>> Original\n>> question\n> More\nBye\n';
    expect(splitQuotes(text)).toEqual([
      { level: 0, lines: ['Thanks!', '', 'On Monday Ann wrote:'] },
      { level: 1, lines: ['Can you check?'] },
      { level: 2, lines: ['Original', 'question'] },
      { level: 1, lines: ['More'] },
      { level: 0, lines: ['Bye'] },
    ]);
  });
});

describe('looksLikeCode', () => {
  it.each([
    ['a patch', 'Fix it.\n\ndiff --git a/x.c b/x.c\n--- a/x.c\n+++ b/x.c\n@@ -1,2 +1,2 @@\n-a\n+b\n', true],
    ['code', 'Try this:\nint main() {\n    int x = 1;\n    return x;\n}\n', true],
    ['prose with one semicolon', '你好；\n我们周五见面吧。\n记得带上报告。\n还有合同。\n谢谢\n', false],
    ['short', 'x;\n', false],
  ])('%s', (_n, text, want) => {
    expect(looksLikeCode(text)).toBe(want);
  });
});
