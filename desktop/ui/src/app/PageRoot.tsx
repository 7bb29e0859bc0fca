import type { ReactElement } from 'react';
import { ForceUpdateGate, SilentUpdater, WrongAppGate } from '../updates';
import { AppRoot } from './AppRoot';
import { CloseToClockOut } from './CloseDialog';

/**
 * The page's layers, bottom to top, in the one order that decides what is drawn over what (the
 * error screen replaces them all):
 * - `app`: the start-up spinner, the sign-in screen or the signed-in layout, with every sheet,
 *   modal and warning of its own;
 * - `gates`: the screens that stop work with this build (update required, wrong application);
 *   they cover everything the app layer shows;
 * - `window`: what the window's close raises, which the employee must see and answer whatever
 *   gate is up.
 * Each layer is a stacking context of its own, so no z-index inside one reaches over a later one.
 */
export function PageRoot(): ReactElement {
  return (
    <>
      <div className="relative z-0 h-full" data-layer="app">
        <AppRoot />
      </div>
      <div className="relative z-10" data-layer="gates">
        <ForceUpdateGate />
        <SilentUpdater />
        <WrongAppGate />
      </div>
      <div className="relative z-20" data-layer="window">
        <CloseToClockOut />
      </div>
    </>
  );
}
