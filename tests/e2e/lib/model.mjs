// A scripted OpenAI-compatible model endpoint for browser tests, on loopback.
// Agent calls (requests that declare tools) take the next scripted reply in
// order; other calls take a reply scripted for a text in their prompt, else
// an empty JSON list (mail classification after a sync, say), so background
// AI work cannot eat the script. Streams are
// written piece by piece; a reply can hold part-way until the test lets it go
// on (`gate`) or keep writing until the client leaves (`hang`), so "the text arrived but the
// answer is not finished" is observed without any timing.
import http from 'node:http';

const chunk = (delta, finish = null) => ({ id: 'c', object: 'chat.completion.chunk', model: 'scripted', choices: [{ index: 0, delta, finish_reason: finish }] });

/**
 * Replies: { text: ['piece', ...], gate?: Promise (awaited after the first piece), hang?: true (endless after the first) }
 *       or { tool: { id, name, args } }.
 */
export async function startModel() {
  const script = [];
  const plain = [];
  const requests = [];
  const closed = [];
  const server = http.createServer(async (req, res) => {
    let raw = '';
    for await (const c of req) raw += c;
    if (req.method === 'GET') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ data: [{ id: 'scripted' }] }));
      return;
    }
    const body = raw ? JSON.parse(raw) : {};
    requests.push(body);
    const agent = Array.isArray(body.tools) && body.tools.length;
    let reply;
    if (agent) reply = script.shift();
    else {
      const prompt = JSON.stringify(body.messages ?? []);
      const i = plain.findIndex((r) => prompt.includes(r.when));
      reply = i >= 0 ? plain.splice(i, 1)[0] : { text: ['[]'] };
    }
    if (!reply) {
      res.writeHead(500, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'no scripted reply left' } }));
      return;
    }
    if (!body.stream) {
      const message = reply.tool
        ? { role: 'assistant', content: null, tool_calls: [{ id: reply.tool.id, type: 'function', function: { name: reply.tool.name, arguments: JSON.stringify(reply.tool.args) } }] }
        : { role: 'assistant', content: reply.text.join('') };
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ id: 'c', object: 'chat.completion', model: 'scripted', choices: [{ index: 0, message, finish_reason: reply.tool ? 'tool_calls' : 'stop' }], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    const send = (obj) => res.write(`data: ${JSON.stringify(obj)}\n\n`);
    let gone = false;
    res.on('close', () => {
      gone = true;
      closed.push(body);
    });
    if (reply.tool) {
      const { id, name, args } = reply.tool;
      send(chunk({ role: 'assistant', tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: '' } }] }));
      send(chunk({ tool_calls: [{ index: 0, function: { arguments: JSON.stringify(args) } }] }));
      send(chunk({}, 'tool_calls'));
    } else {
      for (const [i, piece] of reply.text.entries()) {
        send(chunk(i === 0 ? { role: 'assistant', content: piece } : { content: piece }));
        if (i === 0 && reply.gate) await reply.gate;
        if (i === 0 && reply.hang) {
          // A model that keeps writing: the service notices its reader left
          // on its next write and drops this stream.
          while (!gone) {
            send(chunk({ content: '…' }));
            await new Promise((r) => setTimeout(r, 200));
          }
          return;
        }
        if (gone) return;
      }
      send(chunk({}, 'stop'));
    }
    if (body.stream_options?.include_usage) send({ id: 'c', object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
    res.end('data: [DONE]\n\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    baseUrl: `http://127.0.0.1:${server.address().port}/v1`,
    /** Queues replies for the next agent calls. */
    push: (...replies) => script.push(...replies),
    /** Queues a reply for the next other call whose messages contain `reply.when`. */
    pushPlain: (reply) => plain.push(reply),
    left: () => script.length + plain.length,
    requests,
    /** Requests whose stream the client closed. */
    closed,
    close: () => {
      server.closeAllConnections?.();
      return new Promise((r) => server.close(r));
    },
  };
}

/** A promise with its resolve, to hold a streamed reply part-way. */
export function gate() {
  let open;
  const promise = new Promise((r) => { open = r; });
  return { promise, open };
}
