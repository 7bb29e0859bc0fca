import { AxiosError, AxiosHeaders, type AxiosResponse, type InternalAxiosRequestConfig } from 'axios';
import { errorText, invoke } from '../shell';
import { API_URL, APP_VERSION, REQUEST_TIMEOUT_MS, STORAGE } from './config';
import { readLocal } from './storage';
import { nativeFetchAdapter, parseReply } from './transport';

// The transport of the page's token refresh. The page and the native guard hold one pair of
// tokens, and the native side owns it: the page's refresh is made there, under the lock of the
// native refresh, and when a native refresh has already replaced the page's refresh token the
// answer is the pair held there instead of a refusal of the old token. The answer comes back as
// the service's reply, so the client's reply handling applies unchanged. A shell without the
// command (a page outside the program) sends the refresh itself.

const COMMAND = 'refresh_auth_context';

interface NativeAnswer {
  status: number;
  body: string;
}

function isAnswer(v: unknown): v is NativeAnswer {
  return !!v && typeof v === 'object' && typeof (v as NativeAnswer).status === 'number' &&
    typeof (v as NativeAnswer).body === 'string';
}

function refreshTokenOf(data: unknown): string {
  const body = typeof data === 'string' ? parseReply(data) : data;
  const token = (body as { refreshToken?: unknown } | null)?.refreshToken;
  return typeof token === 'string' ? token : '';
}

export async function nativeRefreshAdapter(config: InternalAxiosRequestConfig): Promise<AxiosResponse> {
  const headers = AxiosHeaders.from(config.headers as never);
  const tenant = headers.get('x-tenant-id');
  const args = {
    apiBase: API_URL,
    accessToken: readLocal(STORAGE.accessToken) ?? '',
    refreshToken: refreshTokenOf(config.data),
    tenantId: typeof tenant === 'string' ? tenant : readLocal(STORAGE.tenantId) ?? '',
    appVersion: APP_VERSION,
  };
  const ms = Number(config.timeout) > 0 ? Number(config.timeout) : REQUEST_TIMEOUT_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new AxiosError(`Request timed out after ${ms}ms`, AxiosError.ETIMEDOUT, config)), ms);
  });
  let answer: unknown;
  try {
    answer = await Promise.race([invoke<unknown>(COMMAND, args), timedOut]);
  } catch (err) {
    if (err instanceof AxiosError) throw err;
    const text = errorText(err);
    if (text === `command ${COMMAND} not found`) return nativeFetchAdapter(config);
    throw new AxiosError(text, AxiosError.ERR_NETWORK, config);
  } finally {
    clearTimeout(timer);
  }
  if (!isAnswer(answer)) throw new AxiosError('the token refresh gave no reply', AxiosError.ERR_BAD_RESPONSE, config);
  const response: AxiosResponse = {
    data: parseReply(answer.body),
    status: answer.status,
    statusText: '',
    headers: new AxiosHeaders(),
    config,
    request: null,
  };
  if (answer.status >= 200 && answer.status < 300) return response;
  throw new AxiosError(`Request failed with status ${answer.status}`, String(answer.status), config, null, response);
}
