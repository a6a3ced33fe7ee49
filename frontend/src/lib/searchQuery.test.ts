import { describe, expect, it } from 'vitest';
import { advancedQuery, applyCompletion, completionAt, contactOptions, EMPTY_ADVANCED, parseChips, removeChip } from './searchQuery';

const labels = (q: string) => parseChips(q).map((c) => (c.or ? `或 ${c.label}` : c.label));

describe('chips', () => {
  it('shows what the service reads, malformed input as words', () => {
    const cases: [string, string[]][] = [
      ['lunch friday', ['包含: lunch', '包含: friday']],
      ['from:李娜 合同', ['发件人: 李娜', '包含: 合同']],
      ['from:"Li Na" -is:read', ['发件人: Li Na', '不含 已读']],
      ['"page fault', ['短语: page fault']],
      ['ftrace OR kprobe', ['包含: ftrace', '或 包含: kprobe']],
      ['OR lunch OR', ['包含: lunch']],
      ['foo:bar is:bogus after:2026-13-01 larger:huge', ['包含: foo:bar', '包含: is:bogus', '包含: after:2026-13-01', '包含: larger:huge']],
      ['after:2026/12/1 larger:5m category:work in:sent has:attachment', ['晚于: 2026-12-01', '大于: 5M', '分类: 工作', '文件夹: 已发送', '有附件']],
      ['from: ""　合同', ['包含: from:', '包含: 合同']],
    ];
    for (const [q, want] of cases) expect(labels(q), q).toEqual(want);
  });

  it('removing a chip takes its text and its OR out of the query', () => {
    const q = 'from:"Li Na" lunch OR dinner -is:read';
    const chips = parseChips(q);
    expect(removeChip(q, chips[0])).toBe('lunch OR dinner -is:read');
    expect(removeChip(q, chips[1])).toBe('from:"Li Na" dinner -is:read');
    expect(removeChip(q, chips[2])).toBe('from:"Li Na" lunch -is:read');
    expect(removeChip(q, chips[3])).toBe('from:"Li Na" lunch OR dinner');
  });
});

describe('completion', () => {
  it('offers operators, their values and contacts', () => {
    expect(completionAt('lunch fr', 8)?.options.map((o) => o.insert)).toEqual(['from:']);
    expect(completionAt('is:un', 5)?.options.map((o) => o.insert)).toEqual(['is:unread']);
    expect(completionAt('category:工', 10)?.options.map((o) => o.insert)).toEqual(['category:work']);
    expect(completionAt('lunch', 5)).toBeNull();
    expect(completionAt('lunch ', 6)).toBeNull();
    const c = completionAt('合同 -from:li', 11)!;
    expect(c.kind).toBe('contact');
    expect(c.prefix).toBe('li');
    const opts = contactOptions('合同 -from:li', c, [{ email: 'lina@corp.cn', name: '李娜' }]);
    expect(opts).toEqual([{ insert: 'from:lina@corp.cn', label: '李娜 <lina@corp.cn>' }]);
    expect(applyCompletion('合同 -from:li', c, opts[0].insert)).toEqual({ q: '合同 -from:lina@corp.cn ', caret: 22 });
    const op = completionAt('fr 合同', 2)!;
    expect(applyCompletion('fr 合同', op, 'from:')).toEqual({ q: 'from:合同', caret: 5 });
  });
});

describe('advanced form', () => {
  it('writes the query a user could type, and chips read it back', () => {
    const q = advancedQuery({
      ...EMPTY_ADVANCED,
      from: '李娜',
      to: 'Chen Huacai',
      words: '合同 审阅',
      exclude: '草稿 "旧版"',
      attachment: true,
      after: '2026/3/1',
      before: 'soon',
    });
    expect(q).toBe('from:李娜 to:"Chen Huacai" 合同 审阅 -草稿 -旧版 has:attachment after:2026-03-01');
    expect(labels(q)).toEqual(['发件人: 李娜', '收件人: Chen Huacai', '包含: 合同', '包含: 审阅', '不含 包含: 草稿', '不含 包含: 旧版', '有附件', '晚于: 2026-03-01']);
    expect(advancedQuery(EMPTY_ADVANCED)).toBe('');
  });
});
