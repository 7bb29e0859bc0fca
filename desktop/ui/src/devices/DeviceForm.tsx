import { useState } from 'react';
import { X } from 'lucide-react';
import { mergeClasses } from '../lib/cn';
import { validateDevice, type Device, type DeviceFields } from './rules';

const field = 'w-full rounded-xl border border-border bg-white px-3 py-2 text-sm outline-none focus:border-primary';
const errorText = 'mt-1 text-xs text-red-600';

export function DeviceForm({ device, busy, onClose, onSave }: { device: Device | null; busy: boolean; onClose(): void; onSave(fields: DeviceFields, id?: Device['id']): Promise<void> }) {
  const [name, setName] = useState(device?.name ?? '');
  const [ip, setIp] = useState(device?.ip ?? '');
  const [port, setPort] = useState(device ? String(device.port) : '');
  const [deviceType, setType] = useState<string>(device?.deviceType ?? 'in');
  const [isPrimary, setPrimary] = useState(device?.isPrimary ?? false);
  const [tried, setTried] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const errors = validateDevice({ name, ip, port, deviceType });
  const invalid = Object.keys(errors).length > 0;
  const shown = tried ? errors : {};

  const save = async () => {
    setTried(true);
    setError(null);
    if (invalid) return;
    try {
      await onSave({ name: name.trim(), ip: ip.trim(), port: Number(port.trim()), deviceType: deviceType as 'in' | 'out', isPrimary }, device?.id);
    } catch (err) {
      setError(err instanceof Error && err.message ? err.message : 'Failed to save');
    }
  };

  return (
    <div className="fixed inset-0 z-40 flex items-end bg-black/30" role="dialog" aria-modal="true" aria-labelledby="device-form-title">
      <div className="w-full rounded-t-3xl bg-white p-5 shadow-sheet animate-sheet-in">
        <div className="mb-3 flex items-center">
          <h2 id="device-form-title" className="flex-1 text-base font-semibold">
            {device ? 'Edit Device' : 'Add Device'}
          </h2>
          <button type="button" aria-label="Close" onClick={onClose} className="rounded-lg p-1 hover:bg-muted">
            <X className="h-4 w-4" aria-hidden />
          </button>
        </div>
        <div className="flex flex-col gap-3">
          <label className="text-xs font-medium">
            Device Name
            <input className={field} value={name} placeholder="Main Gate Scanner" onChange={(e) => setName(e.target.value)} />
            {shown.name && <p className={errorText}>{shown.name}</p>}
          </label>
          <label className="text-xs font-medium">
            IP Address
            <input className={field} value={ip} placeholder="192.168.1.201" onChange={(e) => setIp(e.target.value)} />
            {shown.ip && <p className={errorText}>{shown.ip}</p>}
          </label>
          <label className="text-xs font-medium">
            Port
            <input className={field} value={port} placeholder="4370" inputMode="numeric" onChange={(e) => setPort(e.target.value)} />
            {shown.port && <p className={errorText}>{shown.port}</p>}
          </label>
          <div className="text-xs font-medium">
            Device Type
            <div className="mt-1 flex gap-2">
              {(['in', 'out'] as const).map((t) => (
                <button
                  key={t}
                  type="button"
                  aria-pressed={deviceType === t}
                  onClick={() => setType(t)}
                  className={mergeClasses('flex-1 rounded-xl border py-2 text-sm uppercase', deviceType === t ? 'border-primary bg-primary-soft text-primary' : 'border-border')}
                >
                  {t}
                </button>
              ))}
            </div>
            {shown.deviceType && <p className={errorText}>{shown.deviceType}</p>}
          </div>
          <label className="flex items-start gap-2 text-sm">
            <input type="checkbox" checked={isPrimary} onChange={(e) => setPrimary(e.target.checked)} className="mt-1" />
            <span>
              Use as main clock-{deviceType} device
              <span className="block text-xs text-muted-foreground">Multiple devices can be marked as main clock-{deviceType}.</span>
            </span>
          </label>
          {error && <p className={errorText}>{error}</p>}
          <div className="flex gap-2">
            <button type="button" disabled={busy} onClick={onClose} className="flex-1 rounded-xl bg-muted py-2.5 text-sm disabled:opacity-60">
              Cancel
            </button>
            <button type="button" disabled={busy || (tried && invalid)} onClick={() => void save()} className="flex-1 rounded-xl bg-primary py-2.5 text-sm font-semibold text-white disabled:opacity-60">
              {busy ? 'Saving…' : 'Save'}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
