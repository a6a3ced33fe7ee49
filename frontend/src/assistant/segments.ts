// Turning agent events into display segments as they arrive. The service
// builds the stored message from the same events by the same rules, so a
// conversation looks the same live and when it is opened again later.
import type { AgentEvent, Segment } from '../api/agent';

type Step = Extract<Segment, { kind: 'step' }>;
type Approval = Extract<Segment, { kind: 'approval' }>;

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

/** The segments after one more event (a new list; the old one is left alone). */
export function applyEvent(segments: Segment[], ev: AgentEvent): Segment[] {
  const out = segments.slice();
  const last = out[out.length - 1];
  switch (ev.type) {
    case 'text_delta':
      if (last?.kind === 'text') out[out.length - 1] = { ...last, content: last.content + (ev.delta ?? '') };
      else out.push({ kind: 'text', content: ev.delta ?? '' });
      break;
    case 'text':
      // The complete text replaces the pieces streamed before it.
      if (last?.kind === 'text') out[out.length - 1] = { ...last, content: ev.text ?? '' };
      else out.push({ kind: 'text', content: ev.text ?? '' });
      break;
    case 'tool_call':
      out.push({ kind: 'step', tool: ev.tool ?? '', call_id: ev.call_id ?? '', args: isObj(ev.args) ? ev.args : {}, status: 'running' });
      break;
    case 'tool_result': {
      const hasAction = typeof ev.action_id === 'number';
      const status = ev.ok ? 'ok' : 'fail';
      for (let i = out.length - 1; i >= 0; i--) {
        const s = out[i];
        if (s.kind !== 'step' || s.status === 'ok' || s.status === 'fail') continue;
        if (hasAction ? s.action_id !== ev.action_id : s.tool !== ev.tool) continue;
        out[i] = { ...s, status, summary: ev.summary ?? '', ...(hasAction ? { action_id: ev.action_id } : {}) };
        return out;
      }
      const step: Step = { kind: 'step', tool: ev.tool ?? '', call_id: ev.call_id ?? '', args: {}, status, summary: ev.summary ?? '' };
      if (hasAction) Object.assign(step, { action_id: ev.action_id, echo: true });
      out.push(step);
      break;
    }
    case 'approval_required': {
      for (let i = out.length - 1; i >= 0; i--) {
        const s = out[i];
        if (s.kind === 'step' && s.status === 'running' && s.tool === ev.tool) {
          out[i] = { ...s, status: 'waiting', action_id: ev.action_id };
          break;
        }
      }
      out.push({
        kind: 'approval',
        action_id: ev.action_id,
        tool: ev.tool ?? '',
        args: isObj(ev.args) ? ev.args : {},
        reason: ev.reason ?? '',
        meta: isObj(ev.meta) ? ev.meta : {},
        run_id: ev.run_id,
      });
      break;
    }
    case 'ask_user':
      out.push({
        kind: 'ask_user',
        call_id: ev.call_id ?? '',
        question: ev.question ?? '',
        options: Array.isArray(ev.options) ? ev.options.map(String) : [],
        run_id: ev.run_id,
      });
      break;
    case 'error':
      out.push({ kind: 'error', content: ev.error || '执行出错' });
      break;
    default:
      return segments;
  }
  return out;
}

/** Settles a decided action's waiting step and card, as the service does in the stored history. */
export function settleAction(segments: Segment[], actionId: number, ok: boolean, summary: string): Segment[] {
  let changed = false;
  const out = segments.map((s): Segment => {
    if (s.kind === 'step' && s.action_id === actionId && s.status === 'waiting') {
      changed = true;
      return { ...s, status: ok ? 'ok' : 'fail', summary };
    }
    if (s.kind === 'approval' && s.action_id === actionId && !s.status) {
      changed = true;
      return { ...s, status: summary.includes('拒绝') ? '已拒绝' : ok ? '已执行' : '失败' } satisfies Approval;
    }
    return s;
  });
  return changed ? out : segments;
}

/** Whether the conversation already shows the outcome of this action (a settled step or card). */
export function actionShown(segmentLists: Segment[][], actionId: number): boolean {
  return segmentLists.some((segs) =>
    segs.some((s) => (s.kind === 'step' && s.action_id === actionId && !s.echo && (s.status === 'ok' || s.status === 'fail')) || (s.kind === 'approval' && s.action_id === actionId && !!s.status)),
  );
}

/**
 * A resumed run reports the decided action's result once more; the step of
 * the turn that asked for it already shows that result, so the echo is left
 * out (live and in a stored conversation alike).
 */
export function withoutEchoes(segmentLists: Segment[][]): Segment[][] {
  return segmentLists.map((segs, i) => {
    const kept = segs.filter((s) => !(s.kind === 'step' && s.echo && s.action_id !== undefined && actionShown(segmentLists.slice(0, i), s.action_id)));
    return kept.length === segs.length ? segs : kept;
  });
}

const RECORD_TEXT: Record<string, string> = { executed: '已执行', rejected: '已拒绝', failed: '失败', expired: '已过期', undone: '已撤销' };

/**
 * Cards of a stored conversation take the decision the audit trail holds, so a
 * rejected (or expired, undone) action never offers its buttons again.
 */
export function settleFromRecords(segments: Segment[], statusOf: (actionId: number) => string | undefined): Segment[] {
  let changed = false;
  const out = segments.map((s): Segment => {
    if (s.kind !== 'approval' && !(s.kind === 'step' && s.status === 'waiting')) return s;
    const id = s.action_id;
    const record = id === undefined ? undefined : statusOf(id);
    const text = record ? RECORD_TEXT[record] : undefined;
    if (!text) return s;
    if (s.kind === 'approval') {
      if (s.status === text) return s;
      changed = true;
      return { ...s, status: text };
    }
    changed = true;
    return { ...s, status: record === 'executed' || record === 'undone' ? 'ok' : 'fail', summary: record === 'rejected' ? '用户已拒绝该操作' : s.summary };
  });
  return changed ? out : segments;
}
