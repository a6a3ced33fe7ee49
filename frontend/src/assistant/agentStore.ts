// The assistant's state outside React: the session list, the open
// conversation, and the one agent stream that may be running. Components
// read it through useSyncExternalStore and call its methods; every change
// replaces `state`, so a snapshot never changes under a render.
//
// A conversation is a list of turns. User turns hold their text; assistant
// turns hold display segments, built live from the stream's events by the
// same rules the service stores them with, or read back from the session.
// Stopping aborts the request: the service then cancels the run and stores
// nothing for it, so the turn keeps what arrived and is marked stopped.
import { agentApi, type AgentEvent, type AgentMode, type ChatMessage, type ChatSession, type DecideAnswer, type Segment } from '../api/agent';
import { errorMessage, isAbort } from '../api/client';
import { actionsApi, orRefusal } from '../api/actions';
import { actionShown, applyEvent, settleAction, settleFromRecords, withoutEchoes } from './segments';
import { readEvents, StreamCutError, STREAM_CUT } from './sse';

export interface Turn {
  key: string;
  role: 'user' | 'assistant';
  /** The user's text (assistant turns show their segments). */
  content: string;
  segments: Segment[];
  /** The stream of this turn is still coming in. */
  live?: boolean;
  /** Stopped by the user before the end. */
  stopped?: boolean;
}

export interface CardState {
  busy?: boolean;
  error?: string;
  /** The answer given to a question in this page (the service keeps none). */
  answer?: string;
}

export interface AgentState {
  sessions: ChatSession[] | null;
  sessionsError: string | null;
  sessionId: number | null;
  turns: Turn[];
  loading: boolean;
  loadError: string | null;
  streaming: boolean;
  /** A run that stopped at its step or time budget and can go on. */
  paused: { runId: number; reason: 'max_steps' | 'budget' } | null;
  mode: AgentMode;
  /** Per approval card (action id) or question (call id): what the user did here. */
  cards: Record<string, CardState>;
}

export type AgentTransport = Pick<
  typeof agentApi,
  'agentStream' | 'agentResume' | 'decideAction' | 'chatSessions' | 'createChatSession' | 'chatSession' | 'patchChatSession' | 'deleteChatSession'
>;

const MODE_KEY = 'velmo.agentMode';

function storedMode(): AgentMode {
  try {
    return localStorage.getItem(MODE_KEY) === 'auto' ? 'auto' : 'approval';
  } catch {
    return 'approval';
  }
}

/** The turns of a stored conversation. */
export function turnsOf(messages: ChatMessage[]): Turn[] {
  const turns: Turn[] = messages.map((m) =>
    m.role === 'user'
      ? { key: `m${m.id}`, role: 'user', content: m.content, segments: [] }
      : { key: `m${m.id}`, role: 'assistant', content: m.content, segments: m.segments?.length ? m.segments : [{ kind: 'text', content: m.content }] },
  );
  return dropEchoes(turns);
}

function dropEchoes(turns: Turn[]): Turn[] {
  const kept = withoutEchoes(turns.map((t) => t.segments));
  return turns.map((t, i) => (kept[i] === t.segments ? t : { ...t, segments: kept[i] }));
}

/** Tools whose executed actions can be undone from their card. */
export const UNDOABLE_TOOLS = new Set(['set_category', 'mark_emails', 'star_emails', 'archive_emails', 'move_emails', 'rename_folder']);

export type ActionsTransport = Pick<typeof actionsApi, 'agentActions' | 'undoAction'>;

export class AgentStore {
  state: AgentState;
  private listeners = new Set<() => void>();
  private ctl: AbortController | null = null;
  private seq = 0;
  private openSeq = 0;

  constructor(
    private readonly api: AgentTransport = agentApi,
    mode: AgentMode = storedMode(),
    private readonly actions: ActionsTransport = actionsApi,
  ) {
    this.state = {
      sessions: null,
      sessionsError: null,
      sessionId: null,
      turns: [],
      loading: false,
      loadError: null,
      streaming: false,
      paused: null,
      mode,
      cards: {},
    };
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): AgentState => this.state;

  private set(patch: Partial<AgentState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private updateTurn(key: string, f: (t: Turn) => Turn): void {
    this.set({ turns: this.state.turns.map((t) => (t.key === key ? f(t) : t)) });
  }

  private card(id: string, patch: CardState | null): void {
    const cards = { ...this.state.cards };
    if (patch) cards[id] = { ...cards[id], ...patch };
    else delete cards[id];
    this.set({ cards });
  }

  setMode(mode: AgentMode): void {
    try {
      localStorage.setItem(MODE_KEY, mode);
    } catch {
      // Kept for this page only.
    }
    this.set({ mode });
  }

  // Sessions

  async loadSessions(): Promise<void> {
    try {
      const { sessions } = await this.api.chatSessions();
      this.set({ sessions, sessionsError: null });
    } catch (err) {
      this.set({ sessionsError: errorMessage(err) });
    }
  }

  /** Shows a stored conversation, or an empty new one (null). */
  async open(id: number | null): Promise<void> {
    if (id === this.state.sessionId && (id === null || this.state.turns.length || this.state.loading || this.state.streaming)) return;
    this.stop();
    const seq = ++this.openSeq;
    this.set({ sessionId: id, turns: [], paused: null, cards: {}, loadError: null, loading: id !== null });
    if (id === null) return;
    try {
      const { messages } = await this.api.chatSession(id);
      if (seq === this.openSeq) this.set({ turns: turnsOf(messages), loading: false });
    } catch (err) {
      if (seq === this.openSeq) this.set({ loading: false, loadError: errorMessage(err) });
      return;
    }
    await this.settleStoredCards(seq);
  }

  /** Cards of the opened conversation show what became of their actions (rejected, expired, undone). */
  private async settleStoredCards(seq: number): Promise<void> {
    const open = this.state.turns.some((t) => t.segments.some((s) => s.kind === 'approval' && (!s.status || s.status === '已执行')));
    if (!open) return;
    let statuses: Map<number, string>;
    try {
      const { actions } = await this.actions.agentActions(undefined, 200);
      statuses = new Map(actions.map((a) => [a.id, a.status]));
    } catch {
      return; // the cards stay as stored
    }
    if (seq !== this.openSeq) return;
    // Settled, a card also makes the resumed run's echo of its result redundant.
    this.set({ turns: dropEchoes(this.state.turns.map((t) => ({ ...t, segments: settleFromRecords(t.segments, (id) => statuses.get(id)) }))) });
  }

  /** Undoes an executed action from its card. */
  async undo(seg: Extract<Segment, { kind: 'approval' }>): Promise<void> {
    const id = String(seg.action_id);
    if (this.state.cards[id]?.busy) return;
    this.card(id, { busy: true, error: undefined });
    try {
      await orRefusal(this.actions.undoAction(seg.action_id));
    } catch (err) {
      this.card(id, { busy: false, error: errorMessage(err) });
      return;
    }
    this.card(id, { busy: false });
    const undone = (segs: Segment[]) => settleFromRecords(segs, (actionId) => (actionId === seg.action_id ? 'undone' : undefined));
    this.set({ turns: this.state.turns.map((t) => (t.role === 'assistant' ? { ...t, segments: undone(t.segments) } : t)) });
  }

  async rename(id: number, title: string): Promise<void> {
    const { session } = await this.api.patchChatSession(id, { title });
    this.replaceSession(session);
  }

  async pin(id: number, pinned: boolean): Promise<void> {
    await this.api.patchChatSession(id, { pinned });
    await this.loadSessions(); // the order changes
  }

  async remove(id: number): Promise<void> {
    await this.api.deleteChatSession(id);
    if (this.state.sessionId === id) await this.open(null);
    this.set({ sessions: (this.state.sessions ?? []).filter((s) => s.id !== id) });
  }

  private replaceSession(session: ChatSession): void {
    this.set({ sessions: (this.state.sessions ?? []).map((s) => (s.id === session.id ? { ...s, ...session } : s)) });
  }

  // Runs

  /** Asks the agent; a new conversation is stored as a session first. */
  async send(question: string): Promise<void> {
    const q = question.trim();
    if (!q || this.state.streaming) return;
    let sid = this.state.sessionId;
    const userTurn: Turn = { key: `u${++this.seq}`, role: 'user', content: q, segments: [] };
    if (sid === null) {
      this.set({ streaming: true });
      try {
        sid = (await this.api.createChatSession()).session.id;
      } catch (err) {
        this.set({
          streaming: false,
          turns: [...this.state.turns, userTurn, { key: `a${++this.seq}`, role: 'assistant', content: '', segments: [{ kind: 'error', content: errorMessage(err) }] }],
        });
        return;
      }
      this.openSeq++;
      this.set({ sessionId: sid, streaming: false });
    }
    this.set({ turns: [...this.state.turns, userTurn] });
    const body = { question: q, session_id: sid, account_ids: [], mode: this.state.mode };
    await this.run((signal) => this.api.agentStream(body, signal));
  }

  /** Approves (with the arguments as edited, when given) or rejects an action, then lets the run go on. */
  async decide(seg: Extract<Segment, { kind: 'approval' }>, decision: 'approve' | 'reject', args?: Record<string, unknown>): Promise<void> {
    const id = String(seg.action_id);
    if (this.state.streaming || this.state.cards[id]?.busy) return;
    this.card(id, { busy: true, error: undefined });
    let r: DecideAnswer;
    try {
      r = await this.api.decideAction(seg.action_id, decision, args);
    } catch (err) {
      this.card(id, { busy: false, error: errorMessage(err) });
      return;
    }
    if (r.error || !r.status) {
      this.card(id, { busy: false, error: r.error ?? '操作失败' });
      return;
    }
    this.card(id, { busy: false });
    const ok = r.status === 'executed';
    const summary = r.status === 'rejected' ? '用户已拒绝该操作' : (r.summary ?? '');
    this.set({ turns: this.state.turns.map((t) => (t.role === 'assistant' ? { ...t, segments: settleAction(t.segments, seg.action_id, ok, summary) } : t)) });
    await this.resume(seg.run_id, null);
  }

  /** Answers the agent's question and lets the run go on. */
  async answer(seg: Extract<Segment, { kind: 'ask_user' }>, text: string): Promise<void> {
    const a = text.trim();
    if (!a || this.state.streaming) return;
    this.card(`ask:${seg.run_id}:${seg.call_id}`, { answer: a });
    await this.resume(seg.run_id, a);
  }

  /** Continues a run that stopped at its budget. */
  async continueRun(): Promise<void> {
    const p = this.state.paused;
    if (p && !this.state.streaming) await this.resume(p.runId, null);
  }

  private resume(runId: number, answer: string | null): Promise<void> {
    return this.run((signal) => this.api.agentResume(runId, answer, signal));
  }

  stop(): void {
    this.ctl?.abort();
  }

  private async run(open: (signal: AbortSignal) => Promise<ReadableStream<Uint8Array>>): Promise<void> {
    const ctl = new AbortController();
    this.ctl = ctl;
    const key = `a${++this.seq}`;
    const sessionAtStart = this.state.sessionId;
    this.set({ streaming: true, paused: null, turns: [...this.state.turns, { key, role: 'assistant', content: '', segments: [], live: true }] });
    const push = (seg: Segment) => this.updateTurn(key, (t) => ({ ...t, segments: [...t.segments, seg] }));
    try {
      const body = await open(ctl.signal);
      await readEvents(body, (data) => {
        if (ctl.signal.aborted || !data || typeof data !== 'object') return;
        const ev = data as AgentEvent;
        // The decided action's result is already on its step: not shown twice.
        if (ev.type === 'tool_result' && typeof ev.action_id === 'number') {
          const earlier = this.state.turns.filter((t) => t.key !== key).map((t) => t.segments);
          if (actionShown(earlier, ev.action_id)) return;
        }
        if (ev.type === 'paused' && (ev.reason === 'max_steps' || ev.reason === 'budget')) this.set({ paused: { runId: ev.run_id, reason: ev.reason } });
        this.updateTurn(key, (t) => {
          const segments = applyEvent(t.segments, ev);
          return segments === t.segments ? t : { ...t, segments };
        });
      });
    } catch (err) {
      if (ctl.signal.aborted || isAbort(err)) this.updateTurn(key, (t) => ({ ...t, stopped: true }));
      else push({ kind: 'error', content: err instanceof StreamCutError ? STREAM_CUT : errorMessage(err) });
    } finally {
      this.updateTurn(key, (t) => ({ ...t, live: false }));
      if (this.ctl === ctl) {
        this.ctl = null;
        this.set({ streaming: false });
      }
      // A first question titles its session, and every answer moves it up.
      if (sessionAtStart !== null) void this.loadSessions();
    }
  }
}

let shared: AgentStore | null = null;

/**
 * The page's one assistant store. It outlives the assistant screen, so
 * closing it to read mail does not cut off an answer still coming in.
 */
export function agentStore(): AgentStore {
  shared ??= new AgentStore();
  return shared;
}
