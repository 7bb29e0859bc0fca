import { useCallback, useEffect, useState } from 'react';
import { ArrowLeft, Loader2, Pencil, Plus, RefreshCw, Trash2 } from 'lucide-react';
import apiClient from '../api/client';
import { readLocal, writeLocal } from '../api/storage';
import { STORAGE } from '../api/config';
import { mergeClasses } from '../lib/cn';
import { replyData, replyList, replyMessage } from '../api/replies';
import { DeviceForm } from './DeviceForm';
import { DeleteDeviceDialog, SyncDaysDialog } from './dialogs';
import { lastSyncKey, lastSyncLabel, plural, type Device, type DeviceFields } from './rules';

const BASE = '/settings/biometric-devices';
const LABEL_REFRESH_MS = 30_000;

function readLastSync(key: string): number | null {
  const raw = readLocal(key);
  const n = raw === null ? NaN : Number(raw);
  return Number.isFinite(n) ? n : null;
}

export function DevicesScreen({ onBack }: { onBack(): void }) {
  const syncKey = lastSyncKey(readLocal(STORAGE.tenantId));
  const [devices, setDevices] = useState<Device[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [success, setSuccess] = useState<string | null>(null);
  const [form, setForm] = useState<{ device: Device | null } | null>(null);
  const [deleting, setDeleting] = useState<Device | null>(null);
  const [saving, setSaving] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [syncOpen, setSyncOpen] = useState(false);
  const [lastSync, setLastSync] = useState<number | null>(() => readLastSync(syncKey));
  const [now, setNow] = useState(() => Date.now());

  useEffect(() => {
    let live = true;
    setLoading(true);
    setError(null);
    apiClient
      .get(BASE)
      .then((reply) => live && setDevices(replyList<Device>(reply)))
      .catch((err) => live && setError(replyMessage(err, 'Failed to load devices')))
      .finally(() => live && setLoading(false));
    const t = setInterval(() => setNow(Date.now()), LABEL_REFRESH_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);

  const save = useCallback(async (fields: DeviceFields, id?: Device['id']) => {
    setSaving(true);
    try {
      if (id !== undefined) {
        const saved = replyData<Device>(await apiClient.patch(`${BASE}/${encodeURIComponent(String(id))}`, fields));
        if (saved) setDevices((list) => list.map((d) => (d.id === id ? saved : d)));
      } else {
        const saved = replyData<Device>(await apiClient.post(BASE, fields));
        if (saved) setDevices((list) => [saved, ...list]);
      }
      setForm(null);
    } catch (err) {
      throw new Error(replyMessage(err, 'Failed to save device'));
    } finally {
      setSaving(false);
    }
  }, []);

  const remove = async (device: Device) => {
    setSaving(true);
    try {
      await apiClient.delete(`${BASE}/${encodeURIComponent(String(device.id))}`);
      setDevices((list) => list.filter((d) => d.id !== device.id));
      setDeleting(null);
    } catch (err) {
      setError(replyMessage(err, 'Failed to delete device'));
    } finally {
      setSaving(false);
    }
  };

  const sync = async (days: number) => {
    setSyncOpen(false);
    setSyncing(true);
    setError(null);
    setSuccess(null);
    try {
      await apiClient.post(`${BASE}/sync`, { days });
      const at = Date.now();
      writeLocal(syncKey, String(at));
      setLastSync(at);
      setNow(at);
      setSuccess(`Sync started for the last ${plural(days)} (including today). Device polling can take a few minutes — punch logs will update as devices respond.`);
    } catch (err) {
      setError(replyMessage(err, 'Failed to start sync'));
    } finally {
      setSyncing(false);
    }
  };

  const label = lastSyncLabel(lastSync, now);
  return (
    <div className="flex h-full flex-col">
      <header className="flex items-center gap-2 border-b border-border bg-white px-3 py-2">
        <button type="button" title="Back" aria-label="Back" onClick={onBack} className="rounded-lg p-1.5 hover:bg-muted">
          <ArrowLeft className="h-4 w-4" aria-hidden />
        </button>
        <h1 className="flex-1 text-base font-semibold">Devices</h1>
        <div className="text-right">
          <button
            type="button"
            title="Sync punches from main devices"
            disabled={syncing || loading}
            onClick={() => setSyncOpen(true)}
            className="flex items-center gap-1 rounded-lg bg-primary px-2.5 py-1 text-xs font-semibold text-white disabled:opacity-60"
          >
            <RefreshCw className={mergeClasses('h-3.5 w-3.5', syncing && 'animate-spin')} aria-hidden />
            {syncing ? 'Syncing…' : 'Sync Now'}
          </button>
          {label && <div className="mt-0.5 text-[10px] text-muted-foreground">{label}</div>}
        </div>
      </header>
      <main className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-4">
        {success && !error && <p className="rounded-lg bg-emerald-50 p-2 text-xs text-emerald-700">{success}</p>}
        {error && (
          <p role="alert" className="rounded-lg bg-red-50 p-2 text-xs text-red-700">
            {error}
          </p>
        )}
        {loading ? (
          <Loader2 className="mx-auto h-6 w-6 animate-spin text-primary" aria-label="Loading" />
        ) : devices.length === 0 ? (
          <div className="py-8 text-center">
            <p className="text-sm font-medium">No devices added yet</p>
            <p className="text-xs text-muted-foreground">Use "Add Device" to configure one.</p>
          </div>
        ) : (
          devices.map((d) => (
            <div key={d.id} className="flex items-center gap-2 rounded-2xl bg-white p-3 shadow-card" data-testid="device-card">
              <div className="min-w-0 flex-1">
                <div className="flex items-center gap-1.5">
                  <span className="truncate text-sm font-semibold">{d.name}</span>
                  <span className={mergeClasses('rounded-full px-1.5 text-[10px] font-semibold', d.deviceType === 'in' ? 'bg-emerald-50 text-emerald-700' : 'bg-orange-50 text-orange-700')}>
                    {String(d.deviceType).toUpperCase()}
                  </span>
                  {d.isPrimary && <span className="rounded-full bg-primary-soft px-1.5 text-[10px] font-semibold text-primary">Main</span>}
                </div>
                <div className="text-xs text-muted-foreground">
                  {d.ip}:{d.port}
                </div>
              </div>
              <button type="button" title="Edit" aria-label="Edit" onClick={() => setForm({ device: d })} className="rounded-lg p-1.5 hover:bg-muted">
                <Pencil className="h-4 w-4" aria-hidden />
              </button>
              <button type="button" title="Delete" aria-label="Delete" onClick={() => setDeleting(d)} className="rounded-lg p-1.5 text-rose-600 hover:bg-rose-50">
                <Trash2 className="h-4 w-4" aria-hidden />
              </button>
            </div>
          ))
        )}
      </main>
      <div className="border-t border-border bg-white p-3">
        <button type="button" onClick={() => setForm({ device: null })} className="flex w-full items-center justify-center gap-2 rounded-xl bg-primary py-2.5 text-sm font-semibold text-white">
          <Plus className="h-4 w-4" aria-hidden />
          Add Device
        </button>
      </div>
      {form && <DeviceForm device={form.device} busy={saving} onClose={() => setForm(null)} onSave={save} />}
      {deleting && <DeleteDeviceDialog busy={saving} onCancel={() => setDeleting(null)} onConfirm={() => void remove(deleting)} />}
      {syncOpen && <SyncDaysDialog onCancel={() => setSyncOpen(false)} onConfirm={(n) => void sync(n)} />}
    </div>
  );
}
