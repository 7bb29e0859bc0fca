import { invoke } from './bridge';
import { listen, type Unlisten } from './events';

// Operations on the one `main` window. Sizes and positions are logical pixels;
// monitors are reported in physical pixels with their scale factor.

export interface Monitor {
  name: string | null;
  position: { x: number; y: number };
  size: { width: number; height: number };
  scaleFactor: number;
}

export const mainWindow = {
  availableMonitors: () => invoke<Monitor[]>('shell|window_available_monitors'),
  setSize: (width: number, height: number) => invoke<null>('shell|window_set_size', { width, height }),
  setPosition: (x: number, y: number) => invoke<null>('shell|window_set_position', { x, y }),
  setAlwaysOnTop: (value: boolean) => invoke<null>('shell|window_set_always_on_top', { value }),
  setTitle: (title: string) => invoke<null>('shell|window_set_title', { title }),
  /** A close request, intercepted like the user's while interception is on. */
  close: () => invoke<null>('shell|window_close'),
  /** Closes `main` unconditionally, which ends the program. */
  destroy: () => invoke<null>('shell|window_destroy'),
  /**
   * While a handler is registered, the user's close of `main` does not close it:
   * the handler runs instead and decides (usually ending with `destroy`).
   */
  async onCloseRequested(handler: () => void): Promise<Unlisten> {
    const unlisten = await listen('shell://close-requested', () => handler());
    await invoke('shell|window_intercept_close', { enabled: true });
    return () => {
      unlisten();
      invoke('shell|window_intercept_close', { enabled: false }).catch(() => {});
    };
  },
};
