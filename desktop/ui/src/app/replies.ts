// Reading the service's envelope: `data` of a reply, `message` of a refusal.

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
