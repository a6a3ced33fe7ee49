import { describe, expect, it } from 'vitest';
import { parseBrief, parseInline } from './briefMarkdown';

describe('parseBrief', () => {
  it('reads headings, lists, paragraphs and code into blocks', () => {
    const blocks = parseBrief('# 今日要点\n\n共 **3** 封需回复：\n- 张三：`合同`\n- 李四\n\n1. 先回\n2. 再归档\n\n```\n<b>raw</b>\n```\n> 引用');
    expect(blocks.map((b) => b.kind)).toEqual(['heading', 'paragraph', 'list', 'list', 'code', 'quote']);
    expect(blocks[2]).toEqual({ kind: 'list', ordered: false, items: [[{ kind: 'text', text: '张三：' }, { kind: 'code', text: '合同' }], [{ kind: 'text', text: '李四' }]] });
    expect(blocks[3]).toMatchObject({ ordered: true });
    expect(blocks[4]).toEqual({ kind: 'code', text: '<b>raw</b>' });
  });

  it('keeps markup and links as plain text', () => {
    expect(parseInline('<img src=x onerror=alert(1)> **b** [点我](javascript:evil)')).toEqual([
      { kind: 'text', text: '<img src=x onerror=alert(1)> ' },
      { kind: 'strong', text: 'b' },
      { kind: 'text', text: ' 点我（javascript:evil）' },
    ]);
  });
});
