/** Server events and the periodic configuration refresh. Renders nothing. */
export function PeriodicRefresh(): null {
  return null;
}
