// Questions about a few selected messages: a short conversation whose answers
// stream in as {"delta"} frames, with the earlier turns sent along as history.
// Kept outside React like the agent's store; nothing of it is stored by the
// service, so it lives as long as the panel.
import { agentApi, type ContextChatInput } from '../api/agent';
import { errorMessage, isAbort } from '../api/client';
import { readEvents, StreamCutError, STREAM_CUT } from './sse';

export interface ContextTurn {
  role: 'user' | 'assistant';
  content: string;
  error?: string;
  live?: boolean;
  stopped?: boolean;
}

export interface ContextState {
  turns: ContextTurn[];
  streaming: boolean;
}

type Open = (body: ContextChatInput, signal: AbortSignal) => Promise<ReadableStream<Uint8Array>>;

export class ContextChat {
  state: ContextState = { turns: [], streaming: false };
  private listeners = new Set<() => void>();
  private ctl: AbortController | null = null;

  constructor(
    readonly emailIds: number[],
    private readonly open: Open = agentApi.contextChatStream,
  ) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getState = (): ContextState => this.state;

  private set(patch: Partial<ContextState>): void {
    this.state = { ...this.state, ...patch };
    for (const fn of this.listeners) fn();
  }

  private updateLast(f: (t: ContextTurn) => ContextTurn): void {
    const turns = this.state.turns.slice();
    turns[turns.length - 1] = f(turns[turns.length - 1]);
    this.set({ turns });
  }

  async ask(question: string): Promise<void> {
    const q = question.trim();
    if (!q || this.state.streaming) return;
    // Questions whose answer failed or was stopped are not part of the
    // conversation the model sees.
    const history: { role: 'user' | 'assistant'; content: string }[] = [];
    const turns = this.state.turns;
    for (let i = 0; i + 1 < turns.length; i += 2) {
      const [q, a] = [turns[i], turns[i + 1]];
      if (a.error || a.stopped || !a.content.trim()) continue;
      history.push({ role: 'user', content: q.content }, { role: 'assistant', content: a.content });
    }
    const ctl = new AbortController();
    this.ctl = ctl;
    this.set({ streaming: true, turns: [...this.state.turns, { role: 'user', content: q }, { role: 'assistant', content: '', live: true }] });
    try {
      const body = await this.open({ email_ids: this.emailIds, question: q, history }, ctl.signal);
      await readEvents(body, (data) => {
        const f = data as { delta?: unknown; error?: unknown };
        if (typeof f.delta === 'string') this.updateLast((t) => ({ ...t, content: t.content + f.delta }));
        else if (typeof f.error === 'string') this.updateLast((t) => ({ ...t, error: f.error as string }));
      });
    } catch (err) {
      if (ctl.signal.aborted || isAbort(err)) this.updateLast((t) => ({ ...t, stopped: true }));
      else this.updateLast((t) => ({ ...t, error: err instanceof StreamCutError ? STREAM_CUT : errorMessage(err) }));
    } finally {
      this.updateLast((t) => ({ ...t, live: false }));
      if (this.ctl === ctl) this.ctl = null;
      this.set({ streaming: false });
    }
  }

  stop(): void {
    this.ctl?.abort();
  }
}
