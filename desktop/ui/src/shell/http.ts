import { invoke, errorText } from './bridge';
import { base64ToBytes, blobBytes, bytesToBase64, concatBytes, encodeMultipart, isArrayBufferLike, toBytes } from './bytes';

// The page's HTTP client: every REST, event-stream and upload call leaves through the
// shell (`shell|http_fetch` + `shell|http_read`), not through the web view's networking,
// so the page sets `Origin` itself and the browser's cross-origin rules do not apply.

export type HeaderList = [string, string][];

export type ShellBody = string | Uint8Array | ArrayBuffer | ArrayBufferView | Blob | FormData | URLSearchParams | null | undefined;

export interface ShellFetchInit {
  method?: string;
  headers?: HeaderList | Record<string, string> | Headers;
  body?: ShellBody;
  signal?: AbortSignal | null;
  /** The shell's own limit on the whole exchange (optional). */
  timeoutMs?: number;
}

interface FetchHead {
  rid: number;
  status: number;
  statusText: string;
  url: string;
  headers: HeaderList;
}

interface ReadPiece {
  done: boolean;
  base64?: string;
}

type WireBody = null | { text: string } | { base64: string };

export function abortError(): Error {
  try {
    return new DOMException('The operation was aborted.', 'AbortError');
  } catch {
    const e = new Error('The operation was aborted.');
    e.name = 'AbortError';
    return e;
  }
}

function headerList(h: ShellFetchInit['headers']): HeaderList {
  if (!h) return [];
  if (Array.isArray(h)) return h.map(([k, v]) => [String(k), String(v)]);
  if (typeof Headers !== 'undefined' && h instanceof Headers) {
    const out: HeaderList = [];
    h.forEach((v, k) => out.push([k, v]));
    return out;
  }
  return Object.entries(h as Record<string, string>).map(([k, v]) => [k, String(v)]);
}

function isBlob(v: unknown): v is Blob {
  return typeof Blob !== 'undefined' && v instanceof Blob;
}

function isFormData(v: unknown): v is FormData {
  return typeof FormData !== 'undefined' && v instanceof FormData;
}

/**
 * A body as it crosses the bridge, and the content type that belongs to it:
 * text stays text; FormData, Blob and byte buffers go whole as Base64, the
 * multipart boundary or the Blob's own type naming what they are.
 */
export async function encodeBody(body: ShellBody): Promise<{ wire: WireBody; contentType: string | null }> {
  if (body === null || body === undefined) return { wire: null, contentType: null };
  if (typeof body === 'string') return { wire: { text: body }, contentType: null };
  if (typeof URLSearchParams !== 'undefined' && body instanceof URLSearchParams) {
    return { wire: { text: body.toString() }, contentType: 'application/x-www-form-urlencoded;charset=UTF-8' };
  }
  if (isFormData(body)) {
    const { bytes, contentType } = await encodeMultipart(body);
    return { wire: { base64: bytesToBase64(bytes) }, contentType };
  }
  if (isBlob(body)) {
    return { wire: { base64: bytesToBase64(await blobBytes(body)) }, contentType: body.type || null };
  }
  if (isArrayBufferLike(body)) return { wire: { base64: bytesToBase64(toBytes(body)) }, contentType: null };
  throw new TypeError('unsupported body type for the shell HTTP client');
}

function setHeader(list: HeaderList, name: string, value: string): HeaderList {
  const lower = name.toLowerCase();
  return [...list.filter(([k]) => k.toLowerCase() !== lower), [name, value]];
}

/** Response-like reply of the shell's HTTP client: head at once, body streamed on demand. */
export class ShellResponse {
  readonly status: number;
  readonly statusText: string;
  readonly url: string;
  readonly headers: Headers;
  readonly ok: boolean;
  readonly redirected = false;
  readonly type = 'basic';
  private stream: ReadableStream<Uint8Array> | null;
  private used = false;

  constructor(head: { status: number; statusText: string; url: string; headers: HeaderList }, stream: ReadableStream<Uint8Array> | null) {
    this.status = head.status;
    this.statusText = head.statusText;
    this.url = head.url;
    const headers = new Headers();
    for (const [k, v] of head.headers) {
      try {
        headers.append(k, v);
      } catch {
        /* a header the page cannot represent is left out */
      }
    }
    this.headers = headers;
    this.ok = head.status >= 200 && head.status < 300;
    this.stream = stream;
  }

  get body(): ReadableStream<Uint8Array> | null {
    return this.stream;
  }

  get bodyUsed(): boolean {
    return this.used;
  }

  clone(): ShellResponse {
    if (this.used) throw new TypeError('Response body is already used');
    let other: ReadableStream<Uint8Array> | null = null;
    if (this.stream) {
      const [a, b] = this.stream.tee();
      this.stream = a;
      other = b;
    }
    const head = { status: this.status, statusText: this.statusText, url: this.url, headers: [] as HeaderList };
    this.headers.forEach((v, k) => head.headers.push([k, v]));
    return new ShellResponse(head, other);
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await this.bytes();
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  }

  async bytes(): Promise<Uint8Array> {
    if (this.used) throw new TypeError('Response body is already used');
    this.used = true;
    if (!this.stream) return new Uint8Array(0);
    const reader = this.stream.getReader();
    const parts: Uint8Array[] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
    }
    return concatBytes(parts);
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.bytes());
  }

  async json(): Promise<unknown> {
    return JSON.parse(await this.text());
  }

  async blob(): Promise<Blob> {
    const bytes = await this.bytes();
    return new Blob([bytes as BlobPart], { type: this.headers.get('content-type') ?? '' });
  }
}

function readError(err: unknown, signal: AbortSignal | null | undefined): unknown {
  if (signal?.aborted) return abortError();
  return err instanceof Error ? err : new Error(errorText(err));
}

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
  let finished = false;
  let onAbort: (() => void) | null = null;
  const finish = () => {
    finished = true;
    if (onAbort && signal) signal.removeEventListener('abort', onAbort);
  };
  const cancel = () => {
    if (finished) return;
    finish();
    invoke('shell|http_cancel', { rid }).catch(() => {});
  };
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (!signal) return;
      onAbort = () => {
        if (finished) return;
        cancel();
        controller.error(abortError());
      };
      signal.addEventListener('abort', onAbort);
    },
    async pull(controller) {
      if (finished) return;
      let piece: ReadPiece;
      try {
        piece = await invoke<ReadPiece>('shell|http_read', { rid });
      } catch (err) {
        if (finished) return;
        finish();
        controller.error(readError(err, signal));
        return;
      }
      if (finished) return;
      if (piece.done) {
        finish();
        controller.close();
        return;
      }
      if (piece.base64) controller.enqueue(base64ToBytes(piece.base64));
    },
    cancel() {
      cancel();
    },
  });
}

/**
 * `fetch` through the shell. Resolves once the reply's head has arrived; the body is read
 * piece by piece as the caller consumes it. An AbortSignal cancels the exchange.
 */
export async function shellFetch(url: string, init: ShellFetchInit = {}): Promise<ShellResponse> {
  const signal = init.signal ?? null;
  if (signal?.aborted) throw abortError();
  const method = (init.method ?? 'GET').toUpperCase();
  let headers = headerList(init.headers);
  const { wire, contentType } = await encodeBody(init.body);
  if (signal?.aborted) throw abortError();
  if (contentType) headers = setHeader(headers, 'Content-Type', contentType);
  const args: Record<string, unknown> = { url, method, headers, body: wire };
  if (typeof init.timeoutMs === 'number' && init.timeoutMs > 0) args.timeoutMs = Math.round(init.timeoutMs);

  return new Promise<ShellResponse>((resolve, reject) => {
    let settled = false;
    const onAbort = () => {
      if (settled) return;
      settled = true;
      reject(abortError());
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    invoke<FetchHead>('shell|http_fetch', args).then(
      (head) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) {
          // Aborted while the head was on its way: let the shell drop the exchange.
          invoke('shell|http_cancel', { rid: head.rid }).catch(() => {});
          return;
        }
        settled = true;
        resolve(new ShellResponse(head, bodyStream(head.rid, signal)));
      },
      (err) => {
        signal?.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        reject(readError(err, signal));
      },
    );
  });
}
