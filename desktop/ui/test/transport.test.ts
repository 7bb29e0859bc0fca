import { describe, expect, it, vi } from 'vitest';
import type { AxiosError } from 'axios';
import apiClient from '../src/api/client';
import { API_URL, WEBVIEW_ORIGIN } from '../src/api/config';
import { base64ToBytes } from '../src/shell/bytes';
import { deferred } from './helpers';

const lastRequest = () => fake.requests[fake.requests.length - 1];

describe('REST transport through the shell', () => {
  it.each([
    ['a path', '/attendance/me/today', undefined, `${API_URL}/attendance/me/today`],
    ['a query in the path', '/attendance/me/logs?from=2025-03-03&to=2025-03-09', undefined, `${API_URL}/attendance/me/logs?from=2025-03-03&to=2025-03-09`],
    ['query parameters', '/tasks', { q: 'a b', page: 2 }, `${API_URL}/tasks?q=a+b&page=2`],
  ])('URL from %s', async (_name, path, params, url) => {
    fake.http(() => ({ body: { success: true } }));
    await apiClient.get(path, { params });
    expect(lastRequest().url).toBe(url);
    expect(lastRequest().method).toBe('GET');
  });

  it('sends Origin first, then the text headers, dropping the others', async () => {
    fake.http(() => ({ body: {} }));
    await apiClient.post('/x', { a: 1 }, {
      headers: { 'X-Off': false as never, 'X-None': null as never, 'X-List': ['a', 'b'] as never, 'X-Text': 'yes', Origin: 'https://spoof.test' },
    });
    const headers = lastRequest().headers;
    expect(headers[0]).toEqual(['Origin', WEBVIEW_ORIGIN]);
    expect(headers.filter(([k]) => k.toLowerCase() === 'origin')).toHaveLength(1);
    expect(lastRequest().header('x-text')).toBe('yes');
    expect(lastRequest().header('x-off')).toBeUndefined();
    expect(lastRequest().header('x-none')).toBeUndefined();
    expect(lastRequest().header('x-list')).toBeUndefined();
    expect(lastRequest().header('content-type')).toBe('application/json');
  });

  it.each([
    ['no data', undefined, null, 'application/json'],
    ['text', 'plain words', { text: 'plain words' }, 'application/json'],
    ['an object', { idleSeconds: 720, reason: 'native_idle' }, { text: '{"idleSeconds":720,"reason":"native_idle"}' }, 'application/json'],
    ['a list', [1, 2], { text: '[1,2]' }, 'application/json'],
  ])('body from %s', async (_name, data, body, type) => {
    fake.http(() => ({ body: {} }));
    await apiClient.post('/x', data);
    expect(lastRequest().body).toEqual(body);
    expect(lastRequest().header('content-type')).toBe(type);
  });

  it('passes FormData through as multipart bytes with the file whole', async () => {
    fake.http(() => ({ body: {} }));
    const file = new File([new Uint8Array([0xff, 0xd8, 0x00, 0x10, 0x0d, 0x0a])], 'shot.jpg', { type: 'image/jpeg' });
    const form = new FormData();
    form.append('comment', 'line one\nline two');
    form.append('file', file);
    await apiClient.post('/tasks/7/attachments', form);
    const req = lastRequest();
    const type = req.header('content-type')!;
    expect(type).toMatch(/^multipart\/form-data; boundary=/);
    const boundary = type.split('boundary=')[1];
    const bytes = req.bodyBytes()!;
    const text = new TextDecoder('latin1').decode(bytes);
    expect(text.startsWith(`--${boundary}\r\n`)).toBe(true);
    expect(text.endsWith(`--${boundary}--\r\n`)).toBe(true);
    expect(text).toContain('Content-Disposition: form-data; name="comment"\r\n\r\nline one\r\nline two\r\n');
    expect(text).toContain('Content-Disposition: form-data; name="file"; filename="shot.jpg"\r\nContent-Type: image/jpeg\r\n\r\n');
    const at = text.indexOf('image/jpeg\r\n\r\n') + 'image/jpeg\r\n\r\n'.length;
    expect(Array.from(bytes.slice(at, at + 6))).toEqual([0xff, 0xd8, 0x00, 0x10, 0x0d, 0x0a]);
  });

  it.each([
    ['a Blob', () => new Blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }), 'image/png'],
    ['a Blob without a type', () => new Blob([new Uint8Array([1, 2, 3])]), 'application/octet-stream'],
    ['an ArrayBuffer', () => new Uint8Array([1, 2, 3]).buffer, 'application/octet-stream'],
    ['bytes', () => new Uint8Array([1, 2, 3]), 'application/octet-stream'],
  ])('passes %s through as bytes with its own content type', async (_name, make, type) => {
    fake.http(() => ({ body: {} }));
    await apiClient.post('/upload', make());
    expect(Array.from(base64ToBytes((lastRequest().body as { base64: string }).base64))).toEqual([1, 2, 3]);
    expect(lastRequest().header('content-type')).toBe(type);
  });

  it('keeps a content type the caller gave for bytes', async () => {
    fake.http(() => ({ body: {} }));
    await apiClient.put('/upload', new Uint8Array([1]), { headers: { 'Content-Type': 'image/jpeg' } });
    expect(lastRequest().header('content-type')).toBe('image/jpeg');
  });

  it.each([
    ['JSON', { body: { success: true, data: { n: 1 } } }, { success: true, data: { n: 1 } }],
    ['text that is not JSON', { body: 'plain reply' }, 'plain reply'],
    ['an empty body', { status: 204 }, ''],
  ])('reads a reply of %s', async (_name, reply, data) => {
    fake.http(() => reply);
    const r = await apiClient.get('/x');
    expect(r.data).toEqual(data);
  });

  it('gives the reply status and headers', async () => {
    fake.http(() => ({ status: 201, headers: [['X-Request-Id', 'r-1']], body: { success: true } }));
    const r = await apiClient.post('/x', {});
    expect(r.status).toBe(201);
    expect(r.headers['x-request-id']).toBe('r-1');
  });

  it('fails a non-2xx reply with the status as code and the reply as response', async () => {
    fake.http(() => ({ status: 409, body: { success: false, code: 'SESSION_OWNED_BY_OTHER_DEVICE', message: 'x' } }));
    const err = (await apiClient.post('/x', {}).catch((e) => e)) as AxiosError;
    expect(err.message).toBe('Request failed with status 409');
    expect(err.code).toBe('409');
    expect(err.response?.status).toBe(409);
    expect(err.response?.statusText).toBe('Conflict');
    expect(err.response?.data).toEqual({ success: false, code: 'SESSION_OWNED_BY_OTHER_DEVICE', message: 'x' });
    expect(err.config?.url).toBe('/x');
  });

  it('fails a transport failure without a response', async () => {
    fake.http(() => {
      throw 'Could not resolve host';
    });
    const err = (await apiClient.get('/x').catch((e) => e)) as AxiosError;
    expect(err.message).toBe('Could not resolve host');
    expect(err.response).toBeUndefined();
  });

  it.each([
    ['the default limit', undefined, 15_000],
    ["the call's own limit", 5_000, 5_000],
  ])('gives up after %s, without a response, and drops the late reply', async (_name, timeout, ms) => {
    vi.useFakeTimers();
    const late = deferred();
    fake.http(async () => {
      await late.promise;
      return { body: { success: true } };
    });
    const p = apiClient.get('/slow', { timeout }).catch((e) => e);
    await vi.advanceTimersByTimeAsync(ms - 1);
    expect(fake.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const err = (await p) as AxiosError;
    expect(err.message).toBe(`Request timed out after ${ms}ms`);
    expect(err.response).toBeUndefined();
    late.resolve();
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.callsOf('shell|http_cancel')).toEqual([{ rid: 1 }]);
  });
});
