// The search box's query language as the front end shows it: the chips for
// what the service understood, taking one away, completing operators, and the
// query that the 高级搜索 form writes. The service reads the same text by the
// same rules: words are ANDed, "quoted" text is a phrase, -x excludes, OR joins
// its neighbours, op:value is an operator when op is known and the value
// readable, and anything else is searched as the word it is.

export type ChipKind = 'word' | 'phrase' | 'operator';

export interface Chip {
  kind: ChipKind;
  /** What the chip says: 发件人: 李娜, 未读, 包含: lunch */
  label: string;
  excluded: boolean;
  /** Joined to the chip before it by OR. */
  or: boolean;
  /** Where the chip's text stands in the query: [start, end). */
  start: number;
  end: number;
}

const FIELD_LABELS: Record<string, string> = {
  from: '发件人',
  to: '收件人',
  cc: '抄送',
  subject: '主题',
  filename: '附件名',
};

const FLAGS: Record<string, string> = {
  unread: '未读',
  未读: '未读',
  read: '已读',
  已读: '已读',
  starred: '星标',
  星标: '星标',
  answered: '已回复',
  replied: '已回复',
  已回复: '已回复',
};

export const CATEGORY_NAMES: Record<string, string> = {
  work: '工作',
  personal: '个人',
  notification: '通知',
  verification: '验证码',
  promo: '营销',
  social: '社交',
};

const FOLDER_ROLES: Record<string, string> = {
  inbox: '收件箱',
  sent: '已发送',
  archive: '归档',
  drafts: '草稿',
  junk: '垃圾邮件',
  trash: '已删除',
};

/** Operators offered by completion, in the order shown. */
export const OPERATORS: { op: string; label: string }[] = [
  { op: 'from:', label: '发件人' },
  { op: 'to:', label: '收件人' },
  { op: 'cc:', label: '抄送' },
  { op: 'subject:', label: '主题' },
  { op: 'filename:', label: '附件名' },
  { op: 'has:attachment', label: '有附件' },
  { op: 'is:unread', label: '未读' },
  { op: 'is:read', label: '已读' },
  { op: 'is:starred', label: '星标' },
  { op: 'is:answered', label: '已回复' },
  { op: 'in:', label: '文件夹' },
  { op: 'after:', label: '晚于（含当天）' },
  { op: 'before:', label: '早于' },
  { op: 'larger:', label: '大于（如 5M）' },
  { op: 'category:', label: '分类' },
];

// White space as the service reads it (the ideographic space included).
const SPACE = /[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]/;

/** YYYY-MM-DD or YYYY/M/D as YYYY-MM-DD; null when it is no date. */
export function readDay(v: string): string | null {
  const m = /^(\d{4})([-/])(\d{1,2})\2(\d{1,2})$/.exec(v);
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[3]), Number(m[4])];
  const days = [31, (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1]) return null;
  return `${m[1]}-${String(mo).padStart(2, '0')}-${String(d).padStart(2, '0')}`;
}

// "5M", "300k", "2mb", "1024": digits, then K, M or G, then B, each optional.
function readSize(v: string): boolean {
  return /^\d{1,9}[kmg]?b?$/i.test(v);
}

function categoryLabel(v: string): string | null {
  const key = v.toLowerCase();
  if (CATEGORY_NAMES[key]) return CATEGORY_NAMES[key];
  return Object.values(CATEGORY_NAMES).includes(v) ? v : null;
}

/** The label of op:value, or null when the service would search it as a word. */
function operatorLabel(op: string, value: string): string | null {
  const o = op.toLowerCase();
  if (!value) return null;
  if (FIELD_LABELS[o]) return `${FIELD_LABELS[o]}: ${value}`;
  if (o === 'has') return ['attachment', 'attachments', '附件'].includes(value.toLowerCase()) ? '有附件' : null;
  if (o === 'is') return FLAGS[value.toLowerCase()] ?? null;
  if (o === 'in') return `文件夹: ${FOLDER_ROLES[value.toLowerCase()] ?? value}`;
  if (o === 'after' || o === 'before') {
    const day = readDay(value);
    return day ? `${o === 'after' ? '晚于' : '早于'}: ${day}` : null;
  }
  if (o === 'larger') return readSize(value) ? `大于: ${value.toUpperCase()}` : null;
  if (o === 'category') return `分类: ${categoryLabel(value) ?? value}`;
  return null;
}

interface Piece extends Chip {
  bareOr: boolean;
}

function pieces(q: string): Piece[] {
  const out: Piece[] = [];
  let i = 0;
  const wordEnd = (from: number) => {
    let j = from;
    while (j < q.length && !SPACE.test(q[j])) j++;
    return j;
  };
  const quoteEnd = (from: number) => {
    const close = q.indexOf('"', from);
    return close < 0 ? { text: q.slice(from), end: q.length } : { text: q.slice(from, close), end: close + 1 };
  };
  while (i < q.length) {
    if (SPACE.test(q[i])) {
      i++;
      continue;
    }
    const start = i;
    let excluded = false;
    if (q[i] === '-' && i + 1 < q.length && !SPACE.test(q[i + 1])) {
      excluded = true;
      i++;
    }
    const base = { excluded, or: false, start, bareOr: false };
    if (q[i] === '"') {
      const { text, end } = quoteEnd(i + 1);
      i = end;
      if (text) out.push({ ...base, kind: 'phrase', label: `短语: ${text}`, end });
      continue;
    }
    const op = /^[A-Za-z]+/.exec(q.slice(i))?.[0] ?? '';
    const colon = i + op.length;
    if (op && q[colon] === ':' && colon + 1 < q.length && !SPACE.test(q[colon + 1])) {
      let value: string;
      let end: number;
      if (q[colon + 1] === '"') {
        ({ text: value, end } = quoteEnd(colon + 2));
      } else {
        end = wordEnd(colon + 1);
        value = q.slice(colon + 1, end);
      }
      const label = operatorLabel(op, value);
      if (label) {
        out.push({ ...base, kind: 'operator', label, end });
        i = end;
        continue;
      }
    }
    const end = wordEnd(i);
    const text = q.slice(i, end);
    out.push({ ...base, kind: 'word', label: `包含: ${text}`, end, bareOr: !excluded && text === 'OR' });
    i = end;
  }
  return out;
}

/** The chips of a query, in order; a dangling OR is no chip (the service drops it too). */
export function parseChips(q: string): Chip[] {
  const ps = pieces(q);
  const chips: Chip[] = [];
  let joinNext = false;
  for (let k = 0; k < ps.length; k++) {
    const p = ps[k];
    if (p.bareOr) {
      const prev = chips[chips.length - 1];
      const next = ps[k + 1];
      joinNext = !!prev && !prev.excluded && !!next && !next.excluded && !next.bareOr;
      continue;
    }
    const { bareOr: _unused, ...chip } = p;
    void _unused;
    chips.push({ ...chip, or: joinNext, label: p.excluded ? `不含 ${p.label}` : p.label });
    joinNext = false;
  }
  return chips;
}

/** The query without one chip (and the OR that joined it, if any). */
export function removeChip(q: string, chip: Chip): string {
  let before = q.slice(0, chip.start);
  let after = q.slice(chip.end);
  if (chip.or) before = before.replace(/\s*OR\s*$/, ' ');
  else after = after.replace(/^\s*OR(?=\s|$)/, '');
  return `${before.trimEnd()} ${after.trimStart()}`.trim();
}

export interface Completion {
  /** The part of the query the chosen option replaces: [start, end). */
  start: number;
  end: number;
  /** What the options complete: an operator name, or the value of one. */
  kind: 'operator' | 'value' | 'contact';
  /** For 'contact': the text to look contacts up by. */
  prefix: string;
  options: { insert: string; label: string }[];
}

const VALUES: Record<string, { insert: string; label: string }[]> = {
  is: [
    { insert: 'is:unread', label: '未读' },
    { insert: 'is:read', label: '已读' },
    { insert: 'is:starred', label: '星标' },
    { insert: 'is:answered', label: '已回复' },
  ],
  has: [{ insert: 'has:attachment', label: '有附件' }],
  in: Object.entries(FOLDER_ROLES).map(([k, v]) => ({ insert: `in:${k}`, label: v })),
  category: Object.entries(CATEGORY_NAMES).map(([k, v]) => ({ insert: `category:${k}`, label: v })),
};

/**
 * What completes the word before the caret: operator names for a prefix of
 * one, known values after is:, has:, in: and category:, and contacts after
 * from:, to: and cc: (the caller looks them up by `prefix` and offers them
 * through contactOptions). Null when there is nothing to offer.
 */
export function completionAt(q: string, caret: number): Completion | null {
  let start = caret;
  while (start > 0 && !SPACE.test(q[start - 1])) start--;
  let end = caret;
  while (end < q.length && !SPACE.test(q[end])) end++;
  let word = q.slice(start, caret);
  let from = start;
  if (word.startsWith('-')) {
    word = word.slice(1);
    from++;
  }
  if (!word) return null;
  const colon = word.indexOf(':');
  if (colon < 0) {
    const lower = word.toLowerCase();
    const options = OPERATORS.filter((o) => o.op.startsWith(lower) && o.op !== lower).map((o) => ({ insert: o.op, label: o.label }));
    return options.length ? { start: from, end, kind: 'operator', prefix: word, options } : null;
  }
  const op = word.slice(0, colon).toLowerCase();
  const value = word.slice(colon + 1);
  if (op === 'from' || op === 'to' || op === 'cc') {
    return value ? { start: from, end, kind: 'contact', prefix: value, options: [] } : null;
  }
  const known = VALUES[op];
  if (!known) return null;
  const options = known.filter((o) => o.insert.startsWith(word.toLowerCase()) || o.label.startsWith(value));
  return options.length ? { start: from, end, kind: 'value', prefix: value, options } : null;
}

/** Contact suggestions as options of a contact completion: `from:addr`. */
export function contactOptions(q: string, c: Completion, contacts: { email: string; name: string }[]) {
  const op = q.slice(c.start, q.indexOf(':', c.start) + 1);
  return contacts.map((ct) => ({ insert: `${op}${ct.email}`, label: ct.name ? `${ct.name} <${ct.email}>` : ct.email }));
}

/** The query with the completion applied, and where the caret goes. */
export function applyCompletion(q: string, c: Completion, insert: string): { q: string; caret: number } {
  // An operator that still needs a value keeps the caret right after its colon.
  const tail = insert.endsWith(':') ? '' : ' ';
  const before = q.slice(0, c.start) + insert + tail;
  const after = q.slice(c.end).replace(/^\s+/, '');
  return { q: before + after, caret: before.length };
}

export interface AdvancedForm {
  from: string;
  to: string;
  subject: string;
  words: string;
  exclude: string;
  attachment: boolean;
  unread: boolean;
  after: string;
  before: string;
}

export const EMPTY_ADVANCED: AdvancedForm = {
  from: '',
  to: '',
  subject: '',
  words: '',
  exclude: '',
  attachment: false,
  unread: false,
  after: '',
  before: '',
};

// A value with white space or quotes inside is quoted (its own quotes dropped:
// the language has no escape for them).
function value(v: string): string {
  const t = v.trim().replace(/"/g, '');
  return SPACE.test(t) ? `"${t}"` : t;
}

/** The query the 高级搜索 form writes: the same text a user could type. */
export function advancedQuery(f: AdvancedForm): string {
  const parts: string[] = [];
  if (f.from.trim()) parts.push(`from:${value(f.from)}`);
  if (f.to.trim()) parts.push(`to:${value(f.to)}`);
  if (f.subject.trim()) parts.push(`subject:${value(f.subject)}`);
  if (f.words.trim()) parts.push(f.words.trim());
  for (const w of f.exclude.split(SPACE).filter(Boolean)) parts.push(`-${value(w)}`);
  if (f.attachment) parts.push('has:attachment');
  if (f.unread) parts.push('is:unread');
  if (readDay(f.after.trim())) parts.push(`after:${readDay(f.after.trim())}`);
  if (readDay(f.before.trim())) parts.push(`before:${readDay(f.before.trim())}`);
  return parts.join(' ');
}
