import { setSessionReactions } from '../api/client';
import { sessionMark } from '../lib/sessionMark';
import { useAuthStore } from '../stores/auth';
import { useAppGateStore, type AppGateDetails } from '../stores/gates';

/** Hands the REST client the page's reactions to an ended session and to a refused application. */
export function connectApiClient(): void {
  setSessionReactions({
    sessionExpired: (reason) => useAuthStore.getState().sessionExpired(reason),
    pendingReason: () => useAuthStore.getState().sessionEndedReason,
    wrongApplication: ({ details, message }) =>
      useAppGateStore.getState().setBlocked({ details: (details as AppGateDetails | null) ?? null, message }),
    sessionMark,
  });
}
