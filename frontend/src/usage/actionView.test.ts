import { describe, expect, it } from 'vitest';
import type { AgentAction } from '../api/actions';
import { canUndo, paramsSummary, runLabel, runTokens, toolLabel } from './actionView';

const action = (over: Partial<AgentAction>): AgentAction => ({
  id: 1, session_id: null, account_id: 1, account_email: 'a@x', tool: 'archive_emails', params: {}, mode: 'auto', origin: 'ui',
  status: 'executed', result: null, undoable: true, error: null, created_at: '2026-12-16 08:00:00', decided_at: null, ...over,
});

describe('action history rows', () => {
  it.each([
    [{ params: { ids: [1, 2, 3] } }, '3 封邮件'],
    [{ tool: 'move_emails', params: { ids: [4], folder: 'Projects' } }, '1 封邮件 · Projects'],
    [{ tool: 'mark_emails', params: { ids: [4], read: false } }, '1 封邮件 · 未读'],
    [{ tool: 'send_draft', params: { subject: 'x'.repeat(50) } }, `${'x'.repeat(40)}…`],
    [{ params: null }, ''],
  ])('summarises %j', (over, text) => {
    expect(paramsSummary(action(over))).toBe(text);
  });

  it('offers undo only for executed records with undo data', () => {
    expect([
      canUndo(action({})),
      canUndo(action({ status: 'undone' })),
      canUndo(action({ status: 'failed' })),
      canUndo(action({ undoable: false })),
    ]).toEqual([true, false, false, false]);
    expect(toolLabel('archive_emails')).toBe('归档');
    expect(toolLabel('future_tool')).toBe('future_tool');
  });
});

describe('agent runs', () => {
  it('names where a run came from and how it ended, and sums its tokens', () => {
    expect(runLabel({ origin: 'scheduler', mode: 'auto', status: 'done' })).toBe('每日摘要 · 自动 · 已完成');
    expect(runLabel({ origin: 'ui', mode: 'approval', status: 'waiting_approval' })).toBe('助手 · 审批 · 等待批准');
    expect(runLabel({ origin: 'other', mode: 'approval', status: 'odd' })).toBe('other · 审批 · odd');
    expect(runTokens([{ prompt_tokens: 100, completion_tokens: 20 }, { prompt_tokens: 50, completion_tokens: 5 }])).toEqual({ prompt: 150, completion: 25, total: 175 });
  });
});
