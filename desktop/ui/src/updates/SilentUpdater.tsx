/** Background update hand-off to the privileged helper (Windows). Renders nothing. */
export function SilentUpdater(): null {
  return null;
}
