// A scripted OpenAI-compatible model endpoint on loopback that answers
// through a function rather than a queue (model.mjs): `answer(request)` gives
// each reply from the request's messages, a text or { tool, args } for one
// native tool call, so background work (classification, reply drafts, the
// daily brief) is answered by what it asks rather than by arrival order. The
// reply is streamed as server-sent events when the request asks for a stream
// (with a usage chunk when asked), else sent as one JSON answer.
import http from 'node:http';

/** The text of the last user message of a chat request. */
export function lastUser(req) {
  const users = (req.messages ?? []).filter((m) => m.role === 'user');
  const c = users[users.length - 1]?.content ?? '';
  return typeof c === 'string' ? c : c.map((p) => p.text ?? '').join('');
}

/**
 * A classification answer for the service's batch prompt: each
 * "--- id=N ---" entry gets `rule(subject)` ({category, importance,
 * needs_reply, reason}) or a plain "personal" verdict.
 */
export function classifyAnswer(prompt, rule) {
  const out = [];
  const re = /--- id=(\d+) ---\n[^\n]*\n主题: ([^\n]*)/g;
  for (const m of prompt.matchAll(re)) {
    out.push({ id: Number(m[1]), category: 'personal', importance: 'normal', needs_reply: false, reason: '', ...(rule(m[2]) ?? {}) });
  }
  return JSON.stringify(out);
}

export async function startModel(answer) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      if (req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ data: [{ id: 'test-model' }] }));
        return;
      }
      const json = JSON.parse(body || '{}');
      requests.push(json);
      const reply = answer(json);
      const call = typeof reply === 'object' && reply ? { id: `call_${requests.length}`, type: 'function', function: { name: reply.tool, arguments: JSON.stringify(reply.args ?? {}) } } : null;
      const text = call ? '' : String(reply);
      const usage = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
      if (!json.stream) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        const msg = call ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: text };
        res.end(JSON.stringify({ id: 'c1', object: 'chat.completion', choices: [{ index: 0, message: msg, finish_reason: call ? 'tool_calls' : 'stop' }], usage }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const frame = (o) => res.write(`data: ${JSON.stringify(o)}\n\n`);
      const chunk = (delta, finish = null) => ({ id: 'c1', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] });
      frame(chunk({ role: 'assistant', content: '' }));
      for (let i = 0; i < text.length; i += 40) frame(chunk({ content: text.slice(i, i + 40) }));
      if (call) frame(chunk({ tool_calls: [{ index: 0, ...call }] }));
      frame(chunk({}, call ? 'tool_calls' : 'stop'));
      if (json.stream_options?.include_usage) frame({ id: 'c1', object: 'chat.completion.chunk', choices: [], usage });
      res.end('data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

/** Whether the request already carries a tool's result (the run's next step). */
export function afterTool(req) {
  return (req.messages ?? []).some((m) => m.role === 'tool');
}

/** Creates, activates and switches on an AI profile that talks to `model`. */
export async function useModel(s, model) {
  const { profile } = await s.api('/api/ai/profiles', { method: 'POST', body: { name: 'Scripted', base_url: model.baseUrl, model: 'test-model', api_key: 'sk-test' } });
  await s.api(`/api/ai/profiles/${encodeURIComponent(profile.id)}/activate`, { method: 'PUT' });
  await s.api('/api/ai/enabled', { method: 'PUT', body: { enabled: true } });
  return profile;
}
