import { useEffect, useState } from 'react';
import apiClient from '../api/client';
import { parseServerTime } from './clockFigures';
import { replyData } from '../api/replies';

export interface BiometricPunch {
  recordTime: string;
  deviceType: 'in' | 'out' | string;
  deviceName: string;
}

export const PUNCH_FRESH_MS = 10 * 60_000;

/** A punch of the last 10 minutes whose direction disagrees with the clock state. */
export function punchToAdopt(punch: BiometricPunch | null, clockedIn: boolean, now: number): boolean {
  if (!punch) return false;
  const at = parseServerTime(punch.recordTime).getTime();
  if (!Number.isFinite(at) || at > now || now - at > PUNCH_FRESH_MS) return false;
  return clockedIn ? punch.deviceType === 'out' : punch.deviceType === 'in';
}

/** The last biometric punch, read at mount and at each change of the clock state. */
export function useLastBiometricPunch(clockedIn: boolean, onStale: () => void): BiometricPunch | null {
  const [punch, setPunch] = useState<BiometricPunch | null>(null);
  useEffect(() => {
    let current = true;
    apiClient
      .get('/attendance/me/last-biometric-punch')
      .then((reply) => {
        if (!current) return;
        const data = replyData<BiometricPunch | null>(reply) ?? null;
        setPunch(data);
        if (punchToAdopt(data, clockedIn, Date.now())) onStale();
      })
      .catch(() => current && setPunch(null));
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [clockedIn]);
  return punch;
}
