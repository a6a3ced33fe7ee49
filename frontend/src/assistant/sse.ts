// Reading a server-sent event stream as it arrives. The service sends frames
// "data: <json>\n\n" and always ends with "data: [DONE]"; the bytes may come
// in any slicing (a frame, a line, even a UTF-8 sequence cut in two), so the
// text is decoded in streaming mode and only whole frames are handed on.
// A stream that ends without [DONE] was cut off (service gone, connection
// lost) and says so, so the caller can keep what arrived and show the break.

export class SseParser {
  private buffer = '';
  private decoder = new TextDecoder('utf-8');

  /** Feeds bytes; returns the data of every frame they completed. */
  push(bytes: Uint8Array): string[] {
    this.buffer += this.decoder.decode(bytes, { stream: true });
    return this.frames();
  }

  /** The stream ended: whatever is left that forms a frame. */
  finish(): string[] {
    this.buffer += this.decoder.decode();
    const out = this.frames();
    // A last frame without its blank line still counts (the data is whole).
    if (this.buffer.trim()) out.push(...this.take(this.buffer));
    this.buffer = '';
    return out;
  }

  private frames(): string[] {
    const out: string[] = [];
    for (;;) {
      const m = /\r?\n\r?\n/.exec(this.buffer);
      if (!m) break;
      const block = this.buffer.slice(0, m.index);
      this.buffer = this.buffer.slice(m.index + m[0].length);
      out.push(...this.take(block));
    }
    return out;
  }

  // The data of one frame: its "data:" lines joined; comments and other
  // fields are dropped.
  private take(block: string): string[] {
    const data = block
      .split(/\r?\n/)
      .filter((l) => l.startsWith('data:'))
      .map((l) => l.slice(5).replace(/^ /, ''));
    return data.length ? [data.join('\n')] : [];
  }
}

export const STREAM_CUT = '连接中断，回答没有完整送达';

export class StreamCutError extends Error {
  constructor() {
    super(STREAM_CUT);
    this.name = 'StreamCutError';
  }
}

/**
 * Reads a stream to its end, calling `onFrame` with each frame's parsed JSON.
 * Resolves at [DONE]; rejects with StreamCutError when the stream ends before
 * it, and with the reader's own error (an abort, a network failure) when
 * reading fails. Frames that are not JSON are skipped.
 */
export async function readEvents(body: ReadableStream<Uint8Array>, onFrame: (data: unknown) => void): Promise<void> {
  const reader = body.getReader();
  const parser = new SseParser();
  const handle = (frames: string[]): boolean => {
    for (const f of frames) {
      if (f.trim() === '[DONE]') return true;
      let data: unknown;
      try {
        data = JSON.parse(f);
      } catch {
        continue;
      }
      onFrame(data);
    }
    return false;
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      if (value && handle(parser.push(value))) return;
    }
    if (handle(parser.finish())) return;
    throw new StreamCutError();
  } finally {
    // Releases the connection at once when we stop early ([DONE] seen, or a failure).
    reader.cancel().catch(() => {});
  }
}
