import { mainWindow } from '../shell';

// The one `main` window is either the full window or the mini timer bar.
export const FULL_WIDTH = 420;
export const FULL_HEIGHT = 700;
export const MINI_WIDTH = 340;
export const MINI_HEIGHT = 64;

const EDGE = 12;
const TASKBAR = 60;

/** Moves the window to the bottom-right corner of the first monitor. */
export async function placeMainWindow(width: number, height: number): Promise<void> {
  try {
    const monitors = await mainWindow.availableMonitors();
    const m = monitors?.[0];
    if (!m) return;
    const scale = m.scaleFactor || 1;
    const left = m.position.x / scale;
    const top = m.position.y / scale;
    const x = left + m.size.width / scale - width - EDGE;
    const y = top + m.size.height / scale - height - TASKBAR - EDGE;
    await mainWindow.setPosition(Math.round(x), Math.round(y));
  } catch (err) {
    console.error('[Position] error:', err);
  }
}


export interface ModeInputs {
  clockedIn: boolean;
  taskRunning: boolean;
  mini: boolean;
  userExpanded: boolean;
  held: boolean;
  /** The full window was asked for (`pulse`) since the rules were last applied. */
  pulsed: boolean;
}

/** The automatic change the mode rules ask for (the throttle decides whether it happens). */
export function autoModeChange(i: ModeInputs): 'mini' | 'full' | null {
  if (i.mini && (!i.clockedIn || i.held || i.pulsed)) return 'full';
  if (i.held) return null;
  if (i.clockedIn && i.taskRunning && !i.mini && !i.userExpanded) return 'mini';
  if (!i.taskRunning && i.mini) return 'full';
  return null;
}
