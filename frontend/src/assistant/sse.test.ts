import { describe, expect, it } from 'vitest';
import { readEvents, SseParser, StreamCutError } from './sse';

const enc = new TextEncoder();
const bytes = (s: string) => enc.encode(s);

/** A body that hands out the given byte slices, then ends (or fails). */
function body(slices: Uint8Array[], fail?: Error): ReadableStream<Uint8Array> {
  let i = 0;
  return new ReadableStream({
    pull(c) {
      if (i < slices.length) c.enqueue(slices[i++]);
      else if (fail) c.error(fail);
      else c.close();
    },
  });
}

/** Cuts bytes into slices of n bytes (n = 1 splits every UTF-8 sequence). */
const sliced = (b: Uint8Array, n: number) => Array.from({ length: Math.ceil(b.length / n) }, (_, i) => b.slice(i * n, i * n + n));

const WIRE = 'data: {"type":"text_delta","delta":"你好"}\n\ndata: {"type":"text","text":"整句 ✓"}\n\n: keep-alive\n\ndata: [DONE]\n\n';

describe('SseParser', () => {
  it.each([1, 2, 5, 13, 1000])('gives whole frames whatever the slicing (%i bytes)', (n) => {
    const p = new SseParser();
    const frames = sliced(bytes(WIRE), n).flatMap((s) => p.push(s));
    expect([...frames, ...p.finish()]).toEqual(['{"type":"text_delta","delta":"你好"}', '{"type":"text","text":"整句 ✓"}', '[DONE]']);
  });

  it('reads CRLF frames, joins multi-line data, keeps a last frame without its blank line', () => {
    const p = new SseParser();
    expect(p.push(bytes('data: a\r\ndata: b\r\n\r\ndata: tail'))).toEqual(['a\nb']);
    expect(p.finish()).toEqual(['tail']);
  });
});

describe('readEvents', () => {
  it('hands on each event and stops at [DONE]', async () => {
    const seen: unknown[] = [];
    await readEvents(body(sliced(bytes(WIRE + 'data: {"type":"after"}\n\n'), 3)), (d) => seen.push(d));
    expect(seen).toEqual([{ type: 'text_delta', delta: '你好' }, { type: 'text', text: '整句 ✓' }]);
  });

  it('reports a stream that ends before [DONE] as cut, after handing on what arrived', async () => {
    const seen: unknown[] = [];
    const cut = bytes('data: {"type":"text_delta","delta":"半"}\n\ndata: {"type":"text_de');
    await expect(readEvents(body([cut]), (d) => seen.push(d))).rejects.toBeInstanceOf(StreamCutError);
    expect(seen).toEqual([{ type: 'text_delta', delta: '半' }]);
  });

  it('passes on a failure of the connection itself', async () => {
    const err = new TypeError('network error');
    await expect(readEvents(body([bytes('data: {"a":1}\n\n')], err), () => {})).rejects.toBe(err);
  });
});
