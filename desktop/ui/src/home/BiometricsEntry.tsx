import { ChevronRight, Fingerprint } from 'lucide-react';
import { useAuthStore } from '../stores/auth';
import { canManageBiometrics } from '../devices/rules';
import { mergeClasses } from '../lib/cn';

/** The row that opens the devices screen, for those allowed to manage devices. */
export function BiometricsEntry({ onOpen, inSection = false }: { onOpen(): void; inSection?: boolean }) {
  const user = useAuthStore((s) => s.user);
  if (!canManageBiometrics(user)) return null;
  return (
    <button type="button" onClick={onOpen} className={mergeClasses('flex w-full items-center gap-3 text-left', inSection ? 'mt-2 border-t border-border pt-3' : 'rounded-2xl bg-white p-3 shadow-card')}>
      <Fingerprint className="h-5 w-5 text-primary" aria-hidden />
      <span className="flex-1">
        <span className="block text-sm font-medium">Biometric configuration</span>
        <span className="block text-xs text-muted-foreground">Devices on this network</span>
      </span>
      <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
    </button>
  );
}

export function SignOutButton() {
  return (
    <button type="button" className="w-full rounded-xl py-2.5 text-sm font-medium text-rose-600 hover:bg-rose-50" onClick={() => void useAuthStore.getState().logout()}>
      Sign out
    </button>
  );
}
