import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { installFakeBridge, type FakeBridge } from '../src/shell/fake';
import { resetApiClientState } from '../src/api/client';
import { resetIdleModuleState } from '../src/stores/idle';
import { resetClockModuleState, useClockStore } from '../src/stores/clock';
import { resetInactivitySync, useInactivityStore } from '../src/stores/inactivity';
import { resetRendererLog } from '../src/lib/log';
import { resetWindowSwitchThrottle, useWindowModeStore } from '../src/stores/windowMode';
import { resetAuthModuleState, useAuthStore } from '../src/stores/auth';
import { useAppGateStore, useHelperGateStore, useUpdateRequiredStore } from '../src/stores/gates';
import { useTaskTimerStore } from '../src/stores/taskTimer';
import { connectApiClient } from '../src/app/connectApiClient';
import { resetUpdateInstallState } from '../src/updates/installation';
import { resetAutoClockOutGuard } from '../src/controllers/autoClockOutGuard';
import { resetClockToggle } from '../src/home/useClockToggle';
import { resetWaysOut } from '../src/lib/sessionEnd';

declare global {
  // eslint-disable-next-line no-var
  var fake: FakeBridge;
}

// The page hands the client its reactions at start, as main.tsx does.
connectApiClient();

// Each case starts as a fresh page load with a fresh fake shell.
beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  globalThis.fake = installFakeBridge();
  resetApiClientState();
  resetIdleModuleState();
  resetClockModuleState();
  resetInactivitySync();
  resetRendererLog();
  resetWindowSwitchThrottle();
  resetAutoClockOutGuard();
  resetClockToggle();
  resetWaysOut();
  // Fields and actions alike, as for the task store below.
  useClockStore.setState(useClockStore.getInitialState(), true);
  useInactivityStore.getState().reset();
  useWindowModeStore.setState({ pulse: 0, locks: [] });
  resetAuthModuleState();
  useAuthStore.setState({ user: null, isLoading: true, isAuthenticated: false, sessionEndedReason: null, serviceUnreachable: false });
  useAppGateStore.getState().clear();
  useUpdateRequiredStore.getState().clear();
  useHelperGateStore.setState({ available: null, checking: false, installing: false });
  // Fields and actions alike: a case may have put a stand-in action there.
  useTaskTimerStore.setState(useTaskTimerStore.getInitialState(), true);
  resetUpdateInstallState();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'debug').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
