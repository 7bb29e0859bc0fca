import type { ReactElement } from "react";
/** Full-window gate while this build does not belong to the workspace. */
export function WrongAppGate(): ReactElement | null {
  return null;
}
