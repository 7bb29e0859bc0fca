import { useEffect, useLayoutEffect, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { getVersion, mainWindow } from '../shell';
import { PRODUCT_NAME } from '../api/config';
import { signOutAtStart, useAuthStore } from '../stores/auth';
import { LoginScreen } from '../auth/LoginScreen';
import { MainLayout, startInFullWindow } from './MainLayout';

function Spinner() {
  return <Loader2 className="h-6 w-6 animate-spin text-primary" aria-label="Loading" />;
}

export const UNREACHABLE_TEXT = "Couldn't reach the server. Check your connection — trying again shortly.";

/** Restores the session at start, then shows the sign-in screen or the signed-in layout. */
export function AppRoot() {
  const isLoading = useAuthStore((s) => s.isLoading);
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const unreachable = useAuthStore((s) => s.serviceUnreachable);
  const [slow, setSlow] = useState(false);

  // Layout effects run before every passive effect of the tree, the layout's size requests among them.
  useLayoutEffect(startInFullWindow, []);

  useEffect(() => {
    void useAuthStore.getState().loadUser();
    getVersion()
      .then((v) => mainWindow.setTitle(`${PRODUCT_NAME} v${v}`))
      .catch((err) => console.warn('[AppRoot] window title not set:', err));
  }, []);

  useEffect(() => {
    if (!isLoading) {
      setSlow(false);
      return;
    }
    const t = setTimeout(() => setSlow(true), 5_000);
    return () => clearTimeout(t);
  }, [isLoading]);

  if (isLoading) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3">
        <Spinner />
        {(slow || unreachable) && (
          <div className="text-center text-sm text-muted-foreground">
            {unreachable ? (
              <p role="status">{UNREACHABLE_TEXT}</p>
            ) : (
              <p>Taking longer than expected...</p>
            )}
            <div className="mt-3 flex justify-center gap-2">
              <button
                type="button"
                className="rounded-lg bg-primary px-3 py-1.5 text-primary-foreground"
                onClick={() => {
                  setSlow(false);
                  void useAuthStore.getState().loadUser();
                }}
              >
                Retry
              </button>
              <button
                type="button"
                className="rounded-lg bg-muted px-3 py-1.5"
                onClick={() => {
                  signOutAtStart();
                  window.location.reload();
                }}
              >
                Sign Out
              </button>
            </div>
          </div>
        )}
      </div>
    );
  }
  return isAuthenticated ? <MainLayout /> : <LoginScreen />;
}
