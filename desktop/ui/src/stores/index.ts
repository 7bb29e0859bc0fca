// The page's stores, and the attendance helpers that go with the clock store.
export { useAuthStore, markSessionActive, forgetAutoClockState, endSessionLocally } from './auth';
export {
  useClockStore,
  markSessionRefusedHere,
  takeAlreadyClosedReason,
  liveSessionSeconds,
  useLiveSessionSeconds,
  useDelayedClockedIn,
  readGeolocation,
} from './clock';
export { bringAppToFront, notifyTray, realTaskId, useIdleStore } from './idle';
export { useTaskTimerStore } from './taskTimer';
export { useInactivityStore } from './inactivity';
export { useDesktopConfigStore } from './desktopConfig';
export { useIdleIntegrityStore, useBlockedAppStore } from './desktopConfig';
export { useWindowModeStore, useFullWindowHold, allowAutoWindowSwitch } from './windowMode';
export { useTabStore } from './tab';
export { useUpdateRequiredStore, useAppGateStore, useHelperGateStore, macAdminGateBlocks } from './gates';
