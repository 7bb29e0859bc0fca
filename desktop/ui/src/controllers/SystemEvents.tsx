/** Lock, sleep and native clock-out reactions. Renders nothing. */
export function SystemEvents(): null {
  return null;
}
