import { describe, expect, it } from 'vitest';
import type { Job } from '../api/types';
import { batchSummary } from './jobs';

const job = (over: Partial<Job>): Job => ({ id: 1, kind: 'organize', account_id: null, status: 'done', progress: 1, stage: '', detail: '', result: null, ...over });

describe('batchSummary', () => {
  it.each([
    ['an organize run', job({ result: { classified: 12, archived: 3, drafts: 0, skipped_no_ai: false } }), 'organize', 'AI 整理完成：已分类 12 封，归档 3 封', true],
    ['an organize run without AI', job({ result: { classified: 0, archived: 0, drafts: 0, skipped_no_ai: true } }), 'organize', 'AI 未开启或未配置，没有整理', false],
    ['a failed organize run', job({ status: 'failed', detail: '模型服务不可用' }), 'organize', 'AI 整理失败：模型服务不可用', false],
    ['a batch', job({ kind: 'imap_batch', result: { updated: 4, failed: 0 } }), 'archive', '已归档 4 封邮件', true],
  ])('%s', (_, j, action, text, ok) => {
    const s = batchSummary(j, action);
    expect(s.text).toBe(text);
    expect(s.ok).toBe(ok);
  });
});
