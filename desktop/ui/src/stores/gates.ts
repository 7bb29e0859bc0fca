import { create } from 'zustand';
import { invoke } from '../shell';
import { safeInvoke } from '../lib/log';
import { userAgentIsMac } from '../lib/platform';
import { IS_TAMSEL_BUILD } from '../api/config';

export interface UpdateRequirement {
  minVersion: string;
  currentVersion: string;
  message: string;
}

interface UpdateRequiredState {
  required: UpdateRequirement | null;
  setRequired(value: UpdateRequirement | null): void;
  clear(): void;
}

/** Set when a clock-in is refused because this version is too old; cleared at sign-out. */
export const useUpdateRequiredStore = create<UpdateRequiredState>((set) => ({
  required: null,
  setRequired: (value) => set({ required: value }),
  clear: () => set({ required: null }),
}));

export interface AppGateDetails {
  requiredAppName?: string | null;
  callerAppName?: string | null;
  downloadUrl?: string | null;
}

interface AppGateState {
  blocked: boolean;
  details: AppGateDetails | null;
  message: string | null;
  setBlocked(v: { details?: AppGateDetails | null; message?: string | null }): void;
  clear(): void;
}

/** The workspace wants another desktop application; the first refusal wins. */
export const useAppGateStore = create<AppGateState>((set, get) => ({
  blocked: false,
  details: null,
  message: null,
  setBlocked: ({ details, message }) => {
    if (get().blocked) return;
    set({ blocked: true, details: details ?? null, message: message ?? null });
  },
  clear: () => set({ blocked: false, details: null, message: null }),
}));

/** The privileged helper matters for tracking only where it must be approved (macOS). */
export function macAdminGateBlocks(available: boolean | null): boolean {
  return userAgentIsMac() && available === false;
}

interface HelperGateState {
  available: boolean | null;
  checking: boolean;
  installing: boolean;
  checkHelper(): Promise<boolean | null>;
  requestAdminAccess(): Promise<void>;
}

export const useHelperGateStore = create<HelperGateState>((set) => ({
  available: null,
  checking: false,
  installing: false,
  async checkHelper() {
    if (!userAgentIsMac()) {
      set({ available: true });
      return true;
    }
    set({ checking: true });
    const status = await safeInvoke<boolean>('privileged_helper_status');
    set({ available: status, checking: false });
    return status;
  },
  async requestAdminAccess() {
    if (!userAgentIsMac() || !IS_TAMSEL_BUILD) return;
    set({ installing: true });
    try {
      await invoke('install_privileged_helper');
    } catch {
      /* the status read below tells what happened */
    }
    const status = await safeInvoke<boolean>('privileged_helper_status');
    set({ available: status, installing: false });
  },
}));
