export { ForceUpdateGate } from './ForceUpdateGate';
export { SilentUpdater, trySilentUpdate } from './SilentUpdater';
export { WrongAppGate } from './WrongAppGate';
export { UpdateBanner, triggerUpdateCheck } from './UpdateBanner';
export { ScreenRecordingBanner } from './ScreenRecordingBanner';
export { downloadUrlFor, installUpdateViaHelper, DOWNLOAD_PAGE_URL, FLAVOUR_PATH } from './common';
