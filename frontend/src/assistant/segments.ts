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
