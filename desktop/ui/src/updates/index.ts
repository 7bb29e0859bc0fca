export { ForceUpdateGate } from "./ForceUpdateGate";
export { SilentUpdater } from "./SilentUpdater";
export { WrongAppGate } from "./WrongAppGate";
export { UpdateBanner, triggerUpdateCheck } from "./UpdateBanner";
export { ScreenRecordingBanner } from "./ScreenRecordingBanner";
