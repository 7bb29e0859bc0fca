import { invoke } from './bridge';

// Page-side wrapper of start at login (an XDG autostart entry on Linux), loaded on first use.
export const enable = () => invoke<null>('shell|autostart_enable');
export const disable = () => invoke<null>('shell|autostart_disable');
export const isEnabled = () => invoke<boolean>('shell|autostart_is_enabled');
