import { AxiosError } from 'axios';

// Reading the service's envelope: `data` of a reply, `message` of a refusal, and the status and
// body of a failed request.

export function replyData<T = unknown>(reply: { data?: unknown } | null | undefined): T | undefined {
  const body = reply?.data as { data?: T } | undefined;
  return body && typeof body === 'object' ? body.data : undefined;
}

export function replyList<T = unknown>(reply: { data?: unknown } | null | undefined): T[] {
  const data = replyData<unknown>(reply);
  return Array.isArray(data) ? (data as T[]) : [];
}

/** The refusal's `message`, else the fallback. */
export function replyMessage(err: unknown, fallback: string): string {
  const body = (err as { response?: { data?: { message?: unknown } } } | null)?.response?.data;
  return typeof body?.message === 'string' && body.message ? body.message : fallback;
}

export interface ErrorBody {
  code?: unknown;
  errorCode?: unknown;
  message?: unknown;
  error?: unknown;
}

/** The reply of a failed request (its status and object body), or null when none came. */
export function failedReply(error: unknown): { status?: number; body: ErrorBody | null } | null {
  if (error instanceof AxiosError || (error && typeof error === 'object' && 'response' in error)) {
    const response = (error as AxiosError).response;
    if (!response) return null;
    const data = response.data;
    return { status: response.status, body: data && typeof data === 'object' ? (data as ErrorBody) : null };
  }
  return null;
}

/** The reply status and body of a failed request, for the console. */
export function errorStatus(error: unknown): number | undefined {
  return failedReply(error)?.status;
}

export function errorBodyOf(error: unknown): unknown {
  return error instanceof AxiosError ? error.response?.data : undefined;
}
