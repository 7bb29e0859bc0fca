import axios, { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { shellFetch, errorText, type HeaderList, type ShellBody } from '../shell';
import { REQUEST_TIMEOUT_MS, WEBVIEW_ORIGIN } from './config';

// The REST client's transport: each request leaves through the shell's HTTP client.

function isBinary(data: unknown): boolean {
  return (
    (typeof FormData !== 'undefined' && data instanceof FormData) ||
    (typeof Blob !== 'undefined' && data instanceof Blob) ||
    data instanceof ArrayBuffer ||
    ArrayBuffer.isView(data) ||
    (typeof URLSearchParams !== 'undefined' && data instanceof URLSearchParams)
  );
}

/**
 * The body and the content type to send. Text goes as is; FormData, Blob and byte buffers
 * go whole as bytes, named by their own type (the shell's client puts in the multipart
 * boundary or the Blob's type; otherwise octet-stream replaces the JSON default);
 * anything else goes as JSON text.
 */
function requestBody(data: unknown, contentType: string | null): { body: ShellBody; contentType: string | null } {
  if (data === undefined || data === null) return { body: null, contentType };
  if (typeof data === 'string') return { body: data, contentType };
  if (isBinary(data)) {
    const requested = contentType && !/^application\/json\b/i.test(contentType) ? contentType : null;
    return { body: data as ShellBody, contentType: requested ?? 'application/octet-stream' };
  }
  return { body: JSON.stringify(data), contentType };
}

/** A reply body: its JSON, or the text itself when it is not JSON. */
export function parseReply(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function timeoutOf(config: InternalAxiosRequestConfig): number {
  const t = Number(config.timeout);
  return Number.isFinite(t) && t > 0 ? t : REQUEST_TIMEOUT_MS;
}

export async function nativeFetchAdapter(config: InternalAxiosRequestConfig): Promise<AxiosResponse> {
  const url = axios.getUri(config);
  const method = (config.method ?? 'get').toUpperCase();

  const requestHeaders = AxiosHeaders.from(config.headers as never);
  let contentType: string | null = null;
  const others: HeaderList = [];
  for (const [name, value] of Object.entries(requestHeaders.toJSON())) {
    if (typeof value !== 'string') continue;
    const lower = name.toLowerCase();
    if (lower === 'origin') continue;
    if (lower === 'content-type') {
      contentType = value;
      continue;
    }
    others.push([name, value]);
  }
  const { body, contentType: sentType } = requestBody(config.data, contentType);
  const headers: HeaderList = [['Origin', WEBVIEW_ORIGIN], ...others];
  if (sentType) headers.push(['Content-Type', sentType]);

  const ms = timeoutOf(config);
  const giveUp = new AbortController();
  const outer = config.signal as AbortSignal | undefined;
  const onOuterAbort = () => giveUp.abort();
  outer?.addEventListener?.('abort', onOuterAbort, { once: true });

  const exchange = (async () => {
    const reply = await shellFetch(url, { method, headers, body, signal: giveUp.signal });
    const text = await reply.text();
    const replyHeaders: Record<string, string> = {};
    reply.headers.forEach((v, k) => {
      replyHeaders[k] = v;
    });
    return { status: reply.status, statusText: reply.statusText, headers: replyHeaders, data: parseReply(text) };
  })();

  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new AxiosError(`Request timed out after ${ms}ms`, AxiosError.ETIMEDOUT, config)), ms);
  });

  let raw: Awaited<typeof exchange>;
  try {
    raw = await Promise.race([exchange, timedOut]);
  } catch (err) {
    // A reply that arrives after the time limit is dropped, its exchange cancelled.
    giveUp.abort();
    exchange.catch(() => {});
    if (err instanceof AxiosError) throw err;
    if (outer?.aborted) throw new axios.CanceledError(undefined, config);
    throw new AxiosError(errorText(err), AxiosError.ERR_NETWORK, config);
  } finally {
    clearTimeout(timer);
    outer?.removeEventListener?.('abort', onOuterAbort);
  }

  const response: AxiosResponse = {
    data: raw.data,
    status: raw.status,
    statusText: raw.statusText,
    headers: AxiosHeaders.from(raw.headers),
    config,
    request: null,
  };
  if (raw.status >= 200 && raw.status < 300) return response;
  throw new AxiosError(`Request failed with status ${raw.status}`, String(raw.status), config, null, response);
}
