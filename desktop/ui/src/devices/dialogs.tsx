import { useState } from 'react';
import { Minus, Plus } from 'lucide-react';
import { clampSyncDays, MAX_SYNC_DAYS, plural } from './rules';

function Modal({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/30 p-6" role="dialog" aria-modal="true" aria-label={label}>
      <div className="w-full rounded-2xl bg-white p-5 shadow-card animate-fade-in">{children}</div>
    </div>
  );
}

const secondary = 'flex-1 rounded-xl bg-muted py-2.5 text-sm disabled:opacity-60';
const primary = 'flex-1 rounded-xl py-2.5 text-sm font-semibold text-white disabled:opacity-60';

export function SyncDaysDialog({ onCancel, onConfirm }: { onCancel(): void; onConfirm(days: number): void }) {
  const [days, setDays] = useState(1);
  const take = (entry: string | number) => {
    const n = clampSyncDays(entry);
    if (n !== null) setDays(n);
  };
  return (
    <Modal label="Sync how many days?">
      <h2 className="text-base font-semibold">Sync how many days?</h2>
      <p className="mt-1 text-sm text-muted-foreground">Pulls punches from the last {plural(days)} including today. Maximum 15 days.</p>
      <div className="mt-3 flex items-center justify-center gap-2">
        <button type="button" aria-label="−" disabled={days <= 1} onClick={() => take(days - 1)} className="rounded-lg bg-muted p-2 disabled:opacity-40">
          <Minus className="h-4 w-4" aria-hidden />
        </button>
        <input aria-label="Days" type="number" min={1} max={MAX_SYNC_DAYS} value={days} onChange={(e) => take(e.target.value)} className="w-16 rounded-lg border border-border py-1.5 text-center" />
        <button type="button" aria-label="+" disabled={days >= MAX_SYNC_DAYS} onClick={() => take(days + 1)} className="rounded-lg bg-muted p-2 disabled:opacity-40">
          <Plus className="h-4 w-4" aria-hidden />
        </button>
      </div>
      <div className="mt-3 flex justify-center gap-2">
        {[1, 3, 7, 15].map((n) => (
          <button key={n} type="button" onClick={() => take(n)} className="rounded-full bg-primary-soft px-3 py-1 text-xs text-primary">
            {n}d
          </button>
        ))}
      </div>
      <div className="mt-4 flex gap-2">
        <button type="button" onClick={onCancel} className={secondary}>
          Cancel
        </button>
        <button type="button" onClick={() => onConfirm(days)} className={`${primary} bg-primary`}>
          Sync
        </button>
      </div>
    </Modal>
  );
}

export function DeleteDeviceDialog({ busy, onCancel, onConfirm }: { busy: boolean; onCancel(): void; onConfirm(): void }) {
  return (
    <Modal label="Delete device?">
      <h2 className="text-base font-semibold">Delete device?</h2>
      <p className="mt-1 text-sm text-muted-foreground">This action cannot be undone.</p>
      <div className="mt-4 flex gap-2">
        <button type="button" disabled={busy} onClick={onCancel} className={secondary}>
          Cancel
        </button>
        <button type="button" disabled={busy} onClick={onConfirm} className={`${primary} bg-rose-500`}>
          {busy ? 'Deleting…' : 'Delete'}
        </button>
      </div>
    </Modal>
  );
}
