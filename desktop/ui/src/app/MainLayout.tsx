import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Loader2 } from 'lucide-react';
import { mainWindow } from '../shell';
import { useAuthStore } from '../stores/auth';
import { useClockStore, useDelayedClockedIn } from '../stores/clock';
import { useTaskTimerStore } from '../stores/taskTimer';
import { useTabStore, type TabId } from '../stores/tab';
import { allowAutoWindowSwitch, miniRefusedFor, useWindowModeStore } from '../stores/windowMode';
import { IdleWarning, PeriodicRefresh, SystemEvents } from '../controllers';
import { BlockedAppModal, DesktopTracking } from '../tracking/DesktopTracking';
import { TasksTab } from '../tasks/TasksTab';
import { HomeScreen } from '../home/HomeScreen';
import { WeekTab } from '../week/WeekTab';
import { ProfileTab } from '../profile/ProfileTab';
import { RegulariseTab } from '../breaks/RegulariseTab';
import { RegularizationAlert } from '../breaks/RegularizationAlert';
import { DevicesScreen } from '../devices/DevicesScreen';
import { canManageBiometrics } from '../devices/rules';
import { AppHeader } from './AppHeader';
import { BottomNav } from './BottomNav';
import { ClockTicker } from './ClockTicker';
import { MiniBar } from './MiniBar';
import { fetchEmployees, fetchTasks } from '../stores/taskActions';
import { autoModeChange, FULL_HEIGHT, FULL_WIDTH, MINI_HEIGHT, MINI_WIDTH, placeMainWindow } from './window';

const STATUS_POLL_MS = 60_000;

function resizeWindow(width: number, height: number): void {
  mainWindow
    .setSize(width, height)
    .catch((err) => console.error('[Window] size change refused:', err))
    .finally(() => void placeMainWindow(width, height));
}

/**
 * Every page starts in the full window, whatever size it finds: a page the same run loads again
 * (after its web process ended) may find the mini bar that the page before it asked for. The page
 * asks as it mounts, before any effect of the layout, so the modes go from full as at the
 * program's first start.
 */
export function startInFullWindow(): void {
  mainWindow.setSize(FULL_WIDTH, FULL_HEIGHT).catch((err) => console.error('[Window] size change refused:', err));
}

/** Full window or mini bar, by the mode rules, with the throttle on automatic changes. */
export function useWindowModes(clockedIn: boolean) {
  const taskRunning = useTaskTimerStore((s) => s.activeTaskId !== null);
  const held = useWindowModeStore((s) => s.locks.length > 0);
  const pulse = useWindowModeStore((s) => s.pulse);
  const [mini, setMini] = useState(false);
  const [userExpanded, setUserExpanded] = useState(false);
  // Counts the ends of the throttle's hold on the mini mode: each applies the rules again.
  const [holdEnds, setHoldEnds] = useState(0);
  const holdTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const lastPulse = useRef(pulse);
  // The size last asked of the window, which the state above follows a render later.
  const askedMini = useRef(false);

  const enterMiniMode = useCallback(() => {
    askedMini.current = true;
    resizeWindow(MINI_WIDTH, MINI_HEIGHT);
    setMini(true);
  }, []);
  const enterFullMode = useCallback((userInitiated: boolean) => {
    askedMini.current = false;
    resizeWindow(FULL_WIDTH, FULL_HEIGHT);
    if (userInitiated) setUserExpanded(true);
    setMini(false);
  }, []);
  // The employee's own choice of the bar undoes their earlier expansion, so a hold that ends
  // brings the bar back.
  const minimiseToTimer = useCallback(() => {
    setUserExpanded(false);
    enterMiniMode();
  }, [enterMiniMode]);

  // All rules in one pass, so a hold and the pulse it asks with are one switch.
  useEffect(() => {
    const pulsed = pulse !== lastPulse.current;
    lastPulse.current = pulse;
    if (!taskRunning) setUserExpanded(false);
    const change = autoModeChange({ clockedIn, taskRunning, mini, userExpanded: userExpanded && taskRunning, held, pulsed });
    if (change === 'mini') {
      if (allowAutoWindowSwitch('mini')) {
        enterMiniMode();
      } else {
        clearTimeout(holdTimer.current);
        holdTimer.current = setTimeout(() => setHoldEnds((n) => n + 1), miniRefusedFor());
      }
    } else if (change === 'full' && allowAutoWindowSwitch('full')) {
      enterFullMode(false);
    }
  }, [clockedIn, taskRunning, mini, userExpanded, held, pulse, holdEnds, enterMiniMode, enterFullMode]);

  useEffect(() => () => clearTimeout(holdTimer.current), []);

  // The modes end with the layout (a sign-out, a session ended by a refused renewal or
  // elsewhere): the window it made the mini bar is given back full before the sign-in screen
  // is drawn.
  useLayoutEffect(
    () => () => {
      if (askedMini.current) resizeWindow(FULL_WIDTH, FULL_HEIGHT);
    },
    [],
  );

  return { mini, minimiseToTimer, enterFullMode };
}

function refreshOnReturn(): void {
  const clock = useClockStore.getState();
  if (!clock.loading) void clock.fetchStatus().catch(() => {});
  void useTaskTimerStore.getState().fetchActiveTimer().catch(() => {});
}

/** The signed-in layout: content by clock state and tab, the window modes, the controllers. */
export function MainLayout() {
  const [ready, setReady] = useState(false);
  const [devicesOpen, setDevicesOpen] = useState(false);
  const clockedIn = useDelayedClockedIn();
  const tab = useTabStore((s) => s.tab);
  const user = useAuthStore((s) => s.user);
  const activeTaskId = useTaskTimerStore((s) => s.activeTaskId);
  const { mini, minimiseToTimer, enterFullMode } = useWindowModes(clockedIn);

  useEffect(() => {
    let live = true;
    const clock = useClockStore.getState();
    void (async () => {
      await clock.fetchShiftAndStats().catch(() => {});
      await useClockStore.getState().fetchStatus().catch(() => {});
      if (live) setReady(true);
    })();
    void fetchTasks()
      .catch(() => {})
      .then(() => useTaskTimerStore.getState().fetchActiveTimer())
      .catch(() => {});
    void fetchEmployees().catch(() => {});
    void placeMainWindow(FULL_WIDTH, FULL_HEIGHT);

    const poll = setInterval(() => void useClockStore.getState().fetchStatus().catch(() => {}), STATUS_POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === 'visible') refreshOnReturn();
    };
    window.addEventListener('focus', refreshOnReturn);
    document.addEventListener('visibilitychange', onVisible);
    return () => {
      live = false;
      clearInterval(poll);
      window.removeEventListener('focus', refreshOnReturn);
      document.removeEventListener('visibilitychange', onVisible);
    };
  }, []);

  useEffect(() => {
    if (activeTaskId) mainWindow.setAlwaysOnTop(true).catch((err) => console.error('[Window] always on top refused:', err));
  }, [activeTaskId]);

  const openDevices = useCallback(() => setDevicesOpen(true), []);
  const tabs: Record<TabId, () => React.ReactNode> = {
    tasks: () => <TasksTab />,
    regularise: () => <RegulariseTab />,
    week: () => <WeekTab />,
    profile: () => <ProfileTab onOpenDevices={openDevices} />,
  };

  let content: React.ReactNode;
  if (!ready) {
    content = (
      <div className="flex h-full items-center justify-center">
        <Loader2 className="h-6 w-6 animate-spin text-primary" aria-label="Loading" />
      </div>
    );
  } else if (devicesOpen && canManageBiometrics(user)) {
    content = <DevicesScreen onBack={() => setDevicesOpen(false)} />;
  } else if (mini) {
    content = (
      <div className="h-full p-1">
        <div className="h-full rounded-2xl bg-white/90 shadow-card">
          <MiniBar onExpand={() => enterFullMode(true)} />
        </div>
      </div>
    );
  } else {
    content = (
      <div className="flex h-full flex-col">
        <AppHeader onMinimise={minimiseToTimer} />
        <main className="min-h-0 flex-1 overflow-y-auto">{clockedIn ? tabs[tab]() : <HomeScreen onOpenDevices={openDevices} />}</main>
        {clockedIn && <BottomNav />}
        <RegularizationAlert />
      </div>
    );
  }

  return (
    <>
      {content}
      <IdleWarning />
      <SystemEvents />
      <ClockTicker />
      <PeriodicRefresh />
      <DesktopTracking />
      <BlockedAppModal />
    </>
  );
}
