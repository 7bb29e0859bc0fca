// The desktop tracking's stores and helpers, with the guarded invocation and gates they rely on.
export {
  useDesktopConfigStore,
  useIdleIntegrityStore,
  useBlockedAppStore,
  defaultDesktopConfig,
  type DesktopConfig,
  type BlockedAppTarget,
} from '../stores/desktopConfig';
export {
  hasScreenRecordingPermission,
  openScreenRecordingSettings,
  isBrowserApp,
  matchBlockedApp,
  normaliseDomains,
  loadPendingScreenshots,
  uploadScreenshotViaPresign,
  flushPendingScreenshots,
  base64ToBytes,
  hammingHex,
  reportViolation,
} from './helpers';
export { safeInvoke } from '../lib/log';
export { IS_MAC } from '../lib/platform';
export { macAdminGateBlocks, useHelperGateStore } from '../stores/gates';
export { DesktopTracking, BlockedAppModal } from './DesktopTracking';
