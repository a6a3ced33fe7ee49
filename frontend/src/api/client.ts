// One place that talks HTTP to the local service; every request carries the
// tab's session header (api/session.ts). Every failure becomes an
// ApiError with a Chinese message the interface can show as it is:
//  - {"detail": "text"} answers carry the service's own message;
//  - 422 answers carry a list of {loc, msg, type}; each entry is also filed
//    under its field name (the location without its first element, which only
//    says body/query/path), so forms can show the message beside the field;
//  - anything else (the plain "Internal Server Error", a proxy page, no answer
//    at all) gets a generic message with the status.

import { explainError } from '../lib/errorText';
import { sessionHeaders } from './session';

export type QueryValue = string | number | boolean | null | undefined;
export type Query = Record<string, QueryValue>;

export interface ValidationEntry {
  loc: (string | number)[];
  msg: string;
  type?: string;
}

export class ApiError extends Error {
  readonly status: number;
  /** Field name → message, filled from 422 answers. */
  readonly fields: Record<string, string>;

  constructor(status: number, message: string, fields: Record<string, string> = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.fields = fields;
  }
}

export const NETWORK_ERROR = '无法连接 Velmo 本地服务，请确认它仍在运行';

/** Builds "?a=1&b=x" from the given values, leaving out null, undefined and empty texts. */
export function buildQuery(query: Query | undefined): string {
  if (!query) return '';
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query)) {
    if (value === undefined || value === null || value === '') continue;
    params.append(key, String(value));
  }
  const text = params.toString();
  return text ? `?${text}` : '';
}

function fieldName(loc: (string | number)[]): string {
  const rest = loc.length > 1 ? loc.slice(1) : loc;
  return rest.map(String).join('.') || 'body';
}

/** Turns an error answer's status and body text into an ApiError. */
export function errorFromAnswer(status: number, bodyText: string): ApiError {
  let parsed: unknown = undefined;
  try {
    parsed = JSON.parse(bodyText);
  } catch {
    // Not JSON: the plain-text 500 answer or something in between.
  }
  const detail = (parsed as { detail?: unknown } | undefined)?.detail;
  if (typeof detail === 'string' && detail.trim()) {
    return new ApiError(status, detail);
  }
  if (Array.isArray(detail)) {
    const fields: Record<string, string> = {};
    const lines: string[] = [];
    for (const raw of detail as ValidationEntry[]) {
      if (!raw || typeof raw.msg !== 'string') continue;
      const name = Array.isArray(raw.loc) ? fieldName(raw.loc) : 'body';
      if (!(name in fields)) fields[name] = raw.msg;
      lines.push(name === 'body' ? raw.msg : `${name}: ${raw.msg}`);
    }
    if (lines.length) return new ApiError(status, lines.join('；'), fields);
  }
  if (status >= 500) return new ApiError(status, `服务器内部错误（${status}）`);
  return new ApiError(status, `请求失败（${status}）`);
}

export interface RequestOptions {
  query?: Query;
  body?: unknown;
  signal?: AbortSignal;
  /** The request outlives the page (the last save when a tab is closed). */
  keepalive?: boolean;
}

export type Fetcher = (input: string, init: RequestInit) => Promise<Response>;

let fetcher: Fetcher = (input, init) => fetch(input, init);

/** Replaces the transport (tests). */
export function setFetcher(f: Fetcher): void {
  fetcher = f;
}

export async function request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  const init: RequestInit = { method, signal: options.signal, headers: sessionHeaders(), keepalive: options.keepalive };
  if (options.body !== undefined) {
    init.body = JSON.stringify(options.body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let res: Response;
  try {
    res = await fetcher(path + buildQuery(options.query), init);
  } catch (err) {
    if (err instanceof DOMException && err.name === 'AbortError') throw err;
    throw new ApiError(0, NETWORK_ERROR);
  }
  const text = await res.text();
  if (!res.ok) throw errorFromAnswer(res.status, text);
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw new ApiError(res.status, '服务返回了无法解析的内容');
  }
}

/** A file the service answers with (a message's .eml): the bytes, or the same errors as request(). */
export async function requestBlob(path: string, signal?: AbortSignal): Promise<Blob> {
  let res: Response;
  try {
    res = await fetcher(path, { method: 'GET', signal, headers: sessionHeaders() });
  } catch (err) {
    if (err instanceof DOMException && err.name === 'AbortError') throw err;
    throw new ApiError(0, NETWORK_ERROR);
  }
  if (!res.ok) throw errorFromAnswer(res.status, await res.text());
  return res.blob();
}

/**
 * Opens a streamed answer (server-sent events): the same fetcher and the same
 * error answers as request(), but the body is handed over unread so the
 * caller can take it apart as it arrives.
 */
export async function openStream(path: string, body: unknown, signal?: AbortSignal): Promise<ReadableStream<Uint8Array>> {
  const init: RequestInit = {
    method: 'POST',
    signal,
    headers: { ...sessionHeaders(), 'Content-Type': 'application/json', Accept: 'text/event-stream' },
    body: JSON.stringify(body),
  };
  let res: Response;
  try {
    res = await fetcher(path, init);
  } catch (err) {
    if (err instanceof DOMException && err.name === 'AbortError') throw err;
    throw new ApiError(0, NETWORK_ERROR);
  }
  if (!res.ok) throw errorFromAnswer(res.status, await res.text());
  if (!res.body) throw new ApiError(res.status, '服务返回了无法解析的内容');
  return res.body;
}

export function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === 'AbortError';
}

/** The message to show for any error caught around an API call. */
export function errorMessage(err: unknown): string {
  if (err instanceof Error && err.message) return explainError(err.message).text;
  return '操作失败';
}

export interface UploadProgress {
  loaded: number;
  total: number;
}

/**
 * Sends files as a multipart form (field "files"). Uploads go through
 * XMLHttpRequest because fetch reports no upload progress; answers and errors
 * are read exactly as request() reads them.
 */
export function upload<T>(
  path: string,
  files: File[],
  onProgress?: (p: UploadProgress) => void,
  signal?: AbortSignal,
): Promise<T> {
  const form = new FormData();
  for (const f of files) form.append('files', f, f.name);
  return new Promise<T>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    for (const [name, value] of Object.entries(sessionHeaders())) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress?.({ loaded: e.loaded, total: e.total });
    };
    xhr.onerror = () => reject(new ApiError(0, NETWORK_ERROR));
    xhr.onabort = () => reject(new DOMException('aborted', 'AbortError'));
    xhr.onload = () => {
      const text = xhr.responseText;
      if (xhr.status < 200 || xhr.status >= 300) {
        reject(errorFromAnswer(xhr.status, text));
        return;
      }
      try {
        resolve((text ? JSON.parse(text) : undefined) as T);
      } catch {
        reject(new ApiError(xhr.status, '服务返回了无法解析的内容'));
      }
    };
    signal?.addEventListener('abort', () => xhr.abort());
    xhr.send(form);
  });
}
