import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { canManageBiometrics, clampSyncDays, lastSyncKey, lastSyncLabel, validateDevice } from '../../src/devices/rules';
import { DevicesScreen } from '../../src/devices/DevicesScreen';
import { useAuthStore } from '../../src/stores/auth';
import { apiPath, fail, ok } from '../helpers';

describe('device rules', () => {
  it.each([
    [null, false],
    [{}, false],
    [{ roleNames: ['Employee'] }, false],
    [{ roleNames: ['IT ADMIN'] }, true],
    [{ roleNames: ['Employee', 'hr Manager'] }, true],
    [{ roleNames: 'hr manager' }, false],
  ])('manage biometrics: %j', (user, allowed) => {
    expect(canManageBiometrics(user as never)).toBe(allowed);
  });

  const good = { name: 'Gate', ip: '10.0.0.1', port: '4370', deviceType: 'in' };
  it.each([
    [{}, {}],
    [{ ip: '999.1.1.1' }, {}],
    [{ ip: '10.0.0' }, { ip: 'Invalid IP' }],
    [{ ip: ' ' }, { ip: 'IP is required' }],
    [{ port: '0' }, { port: 'Port must be 1–65535' }],
    [{ port: '65536' }, { port: 'Port must be 1–65535' }],
    [{ port: '43a' }, { port: 'Port must be 1–65535' }],
    [{ name: '  ', port: '', deviceType: 'both' }, { name: 'Device name is required', port: 'Port is required', deviceType: 'Type is required' }],
  ])('validate %j', (change, errors) => {
    expect(validateDevice({ ...good, ...change })).toEqual(errors);
  });

  it.each([['20', 15], ['0', 1], ['2.7', 2], ['abc', null], ['', null], [7, 7]])('days %j → %j', (entry, days) => {
    expect(clampSyncDays(entry)).toBe(days);
  });

  it.each([
    [null, null],
    [30, 'Last synced: just now'],
    [5 * 60, 'Last synced: 5 min ago'],
    [90 * 60, 'Last synced: 1h ago'],
  ])('label %j s ago', (ago, label) => {
    const now = 1_800_000_000_000;
    expect(lastSyncLabel(ago === null ? null : now - ago * 1000, now)).toBe(label);
  });

  it('labels a day-old sync with its date, per workspace key', () => {
    const now = 1_800_000_000_000;
    expect(lastSyncLabel(now - 25 * 3600_000, now)).toBe(`Last synced: ${new Date(now - 25 * 3600_000).toLocaleString()}`);
    expect([lastSyncKey('acme'), lastSyncKey('beta'), lastSyncKey(null)]).toEqual([
      'biometric_last_sync:acme', 'biometric_last_sync:beta', 'biometric_last_sync:default',
    ]);
  });
});

describe('devices screen', () => {
  const flush = () => act(async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  });
  const existing = { id: 1, name: 'Lobby', ip: '10.0.0.2', port: 4370, deviceType: 'out', isPrimary: true };

  it('adds a device first in the list after a validated save, and keeps the form on a refusal', async () => {
    const bodies: unknown[] = [];
    let refuse = true;
    fake.http((req) => {
      if (req.method === 'GET') return ok([existing]);
      bodies.push(req.bodyJson());
      if (refuse) return fail(409, 'DUPLICATE', 'A device with this IP exists');
      return { status: 201, body: { success: true, data: { id: 2, ...(req.bodyJson() as object) } } };
    });
    render(<DevicesScreen onBack={() => {}} />);
    await flush();
    expect(screen.getByText('10.0.0.2:4370')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Add Device' }));
    const save = screen.getByRole('button', { name: 'Save' });
    fireEvent.click(save);
    expect(['Device name is required', 'IP is required', 'Port is required'].map((t) => !!screen.queryByText(t))).toEqual([true, true, true]);
    expect(save.hasAttribute('disabled')).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('Main Gate Scanner'), { target: { value: ' Gate ' } });
    fireEvent.change(screen.getByPlaceholderText('192.168.1.201'), { target: { value: '10.0.0.9' } });
    fireEvent.change(screen.getByPlaceholderText('4370'), { target: { value: '4370' } });
    fireEvent.click(save);
    await flush();
    expect(screen.getByText('A device with this IP exists')).toBeTruthy();
    refuse = false;
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await flush();
    expect(bodies.at(-1)).toEqual({ name: 'Gate', ip: '10.0.0.9', port: 4370, deviceType: 'in', isPrimary: false });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getAllByTestId('device-card').map((c) => c.textContent?.slice(0, 4))).toEqual(['Gate', 'Lobb']);
  });

  it('a failed delete keeps the dialog and shows the message; a sync stores its time per workspace', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(1_800_000_000_000);
    // The user record need not name the workspace: the key takes the one stored at sign-in.
    useAuthStore.setState({ user: { id: 'u1' } });
    localStorage.setItem('tenant_id', 'acme');
    const posts: unknown[] = [];
    fake.http((req) => {
      if (req.method === 'GET') return ok([existing]);
      if (req.method === 'DELETE') return { status: 500, body: { success: false } };
      posts.push([apiPath(req), req.bodyJson()]);
      return ok({ queued: true });
    });
    render(<DevicesScreen onBack={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Delete' }));
    fireEvent.click(screen.getAllByRole('button', { name: 'Delete' }).at(-1)!);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Failed to delete device');
    expect(screen.getByRole('dialog', { name: 'Delete device?' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));

    fireEvent.click(screen.getByRole('button', { name: /Sync Now/ }));
    fireEvent.change(screen.getByLabelText('Days'), { target: { value: '20' } });
    expect(screen.getByText('Pulls punches from the last 15 days including today. Maximum 15 days.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '3d' }));
    fireEvent.click(screen.getByRole('button', { name: 'Sync' }));
    await flush();
    expect(posts).toEqual([['/settings/biometric-devices/sync', { days: 3 }]]);
    expect(localStorage.getItem('biometric_last_sync:acme')).toBe('1800000000000');
    expect(screen.getByText('Last synced: just now')).toBeTruthy();
    expect(screen.getByText(/^Sync started for the last 3 days \(including today\)\./)).toBeTruthy();
  });
});
