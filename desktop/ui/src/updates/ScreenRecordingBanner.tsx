import type { ReactElement } from "react";
/** macOS screen-recording permission banner; nothing on other systems. */
export function ScreenRecordingBanner(): ReactElement | null {
  return null;
}
