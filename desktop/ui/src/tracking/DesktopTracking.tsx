// The desktop tracking controller (renders nothing) and the blocked-application modal.
export function DesktopTracking() {
  return null;
}

export function BlockedAppModal() {
  return null;
}

export default DesktopTracking;
