// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { EmailSummary, Participant, ThreadDetail } from '../api/types';
import { groupingNotice, movedThreadRows, participantsLabel, quotedHistory, replyTarget, rowPeople, splitQuotedText, threadMembers } from './threads';

const me: Participant = { name: 'Me Myself', email: 'me@velmo.test', me: true };
const lina: Participant = { name: '李娜', email: 'lina@velmo.test', me: false };
const bob: Participant = { name: '', email: 'bob@velmo.test', me: false };
const cy: Participant = { name: 'Cy', email: 'cy@velmo.test', me: false };
const dan: Participant = { name: 'Dan', email: 'dan@velmo.test', me: false };

describe('participantsLabel', () => {
  it.each([
    [[me, lina], 3, '我, 李娜 (3)'],
    [[lina], 1, '李娜'],
    [[lina, me, { ...lina, name: 'Lina' }], 2, '李娜, 我 (2)'],
    [[bob], 2, 'bob@velmo.test (2)'],
    [[lina, bob, me, cy, dan], 7, '李娜, …, Cy, Dan (7)'],
    [[], 2, '（无发件人） (2)'],
  ] as [Participant[], number, string][])('%#: %s', (people, count, label) => {
    expect(participantsLabel(people, count)).toBe(label);
  });
});

describe('rowPeople', () => {
  const row = { sender_name: '李娜', sender_email: 'lina@velmo.test', recipients: ['Bob <bob@velmo.test>'], participants: [lina, me] } as EmailSummary;
  it.each([
    ['a conversation', { count: 3 }, false, '李娜, 我 (3)'],
    ['a conversation in Sent names whom it went to', { count: 2 }, true, '给 Bob (2)'],
    ['a single message', { count: 1 }, false, '李娜'],
    ['a row of the per-message list', { participants: undefined, count: undefined }, true, '给 Bob'],
  ])('%s', (_name, over, outgoing, label) => {
    expect(rowPeople({ ...row, ...over } as EmailSummary, outgoing)).toBe(label);
  });
});

const summary = (id: number, over: Partial<EmailSummary> = {}): EmailSummary =>
  ({ id, account_id: 1, account_email: 'me@velmo.test', folder: 'INBOX', is_read: true, starred: false, sender_email: 'x@velmo.test', ...over }) as EmailSummary;

describe('threadMembers', () => {
  const thread: ThreadDetail = {
    thread_id: 7,
    subject: 's',
    items: [summary(1, { is_read: true }), summary(2, { folder: 'Sent' }), summary(3, { is_read: false })],
  };
  it('expands thread rows into the messages of their view, each with its own folder and flags', async () => {
    const row = summary(3, { thread_id: 7, view_ids: [1, 3], count: 3, is_read: false });
    const single = summary(9, { thread_id: 8, view_ids: [9], count: 1 });
    const asked: number[] = [];
    const members = await threadMembers([row, single, summary(3)], async (id) => (asked.push(id), thread));
    expect(asked).toEqual([7]);
    expect(members.map((m) => [m.id, m.folder, m.is_read])).toEqual([
      [1, 'INBOX', true],
      [3, 'INBOX', false],
      [9, 'INBOX', true],
    ]);
  });
  it('stands in with the row for messages the thread leaves out, or when it cannot be read', async () => {
    const row = summary(5, { thread_id: 7, view_ids: [4, 5], folder: 'Trash', is_read: false });
    const out = await threadMembers([row], async () => thread);
    expect(out.map((m) => [m.id, m.folder, m.is_read, m.view_ids])).toEqual([
      [4, 'Trash', false, undefined],
      [5, 'Trash', false, undefined],
    ]);
    const failed = await threadMembers([row], () => Promise.reject(new Error('down')));
    expect(failed.map((m) => m.id)).toEqual([4, 5]);
  });
});

describe('replyTarget', () => {
  it('answers the newest message someone else wrote', () => {
    const mine = summary(3, { sender_email: 'ME@velmo.test' });
    expect(replyTarget([summary(1), summary(2), mine])?.id).toBe(2);
    expect(replyTarget([mine])?.id).toBe(3);
  });
});

describe('splitQuotedText', () => {
  it.each([
    ['reply with intro', 'Sounds good.\n\n2026年12月18日 周五 05:40，李娜 写道：\n> Lunch?\n> At noon\n', { own: 'Sounds good.', quoted: '2026年12月18日 周五 05:40，李娜 写道：\n> Lunch?\n> At noon' }],
    ['english intro, blank lines in the quote', 'Yes\nOn Mon, Ann wrote:\n> a\n>\n\n> b', { own: 'Yes', quoted: 'On Mon, Ann wrote:\n> a\n>\n\n> b' }],
    ['quote without intro', 'Fine\n> earlier', { own: 'Fine', quoted: '> earlier' }],
    ['answers written inline stay', '> q1\nanswer 1\n> q2\nanswer 2', null],
    ['only a quote', '李娜 写道：\n> all of it', null],
    ['no quote', 'just text\n', null],
  ])('%s', (_name, text, want) => {
    expect(splitQuotedText(text)).toEqual(want);
  });
});

describe('quotedHistory', () => {
  const found = (html: string) => {
    const doc = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
    return quotedHistory(doc.body).map((e) => `${e.tagName}:${(e.textContent ?? '').trim().slice(0, 12)}`);
  };
  it.each([
    ['the composer reply', '<p>OK</p><p><br></p><p>周五，李娜 写道：</p><blockquote><p>Lunch?</p></blockquote>', ['P:周五，李娜 写道：', 'BLOCKQUOTE:Lunch?']],
    ['inside wrappers, empty tail after', '<div dir="ltr"><div>Yes</div><div><blockquote>old</blockquote></div></div><p><br></p>', ['BLOCKQUOTE:old']],
    ['a quote in the middle', '<p>Look:</p><blockquote>cited</blockquote><p>what do you think?</p>', []],
    ['only a quote', '<p>Ann wrote:</p><blockquote>all</blockquote>', []],
    ['no quote', '<p>hello</p>', []],
  ])('%s', (_name, html, want) => {
    expect(found(html)).toEqual(want);
  });
});

describe('groupingNotice', () => {
  it.each([
    [true, 3, '正在整理会话…（还剩 3 封）'],
    [true, 0, null],
    [true, undefined, null],
    [false, 3, null],
  ])('conversations %s, %s waiting: %s', (conversations, pending, text) => {
    expect(groupingNotice(conversations, pending)).toBe(text);
  });
});

describe('movedThreadRows', () => {
  // Rows as the list reads them after mail arrived: thread 7's newest message is now 12.
  const rows = [
    { id: 12, thread_id: 7 },
    { id: 5, thread_id: 3 },
    { id: 9 },
  ];
  const threadOf = new Map([
    [10, 7],
    [5, 3],
    [4, 8],
  ]);
  it.each<[string, number[], [number, number][]]>([
    ['a conversation whose newest message changed follows its new row', [10], [[10, 12]]],
    ['a row still listed keeps its id', [5, 9], []],
    ['a conversation no longer loaded is left alone', [4], []],
    ['an id whose conversation is unknown is left alone', [11], []],
    ['several chosen at once', [10, 5, 4], [[10, 12]]],
  ])('%s', (_, ids, moved) => {
    expect([...movedThreadRows(ids, threadOf, rows)]).toEqual(moved);
  });
});
