import type { QorvaBridge } from './bridge';

export type EventHandler<T = unknown> = (payload: T, name: string) => void;
export type Unlisten = () => void;

const handlers = new Map<string, Set<EventHandler>>();
let installedOn: QorvaBridge | null = null;

function dispatch(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  for (const handler of [...set]) {
    try {
      handler(payload, name);
    } catch (err) {
      console.error(`[shell] listener of ${name} failed:`, err);
    }
  }
}

// The native side delivers an event by calling `window.__QORVA__.emit(name, payload)`;
// the page puts its dispatcher in that slot the first time something listens.
function installDispatcher(): void {
  const bridge = window.__QORVA__ as QorvaBridge;
  if (installedOn === bridge && bridge.emit === dispatch) return;
  bridge.emit = dispatch; // throws a TypeError without a bridge
  installedOn = bridge;
}

/**
 * Listens to a native event (`system://…`, `shell://…`). There is no native round
 * trip: the page keeps the listeners and the shell's `emit` reaches them.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  installDispatcher();
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const h = handler as EventHandler;
  set.add(h);
  return () => {
    handlers.get(event)?.delete(h);
  };
}

/** Forgets every listener (tests start each case clean). */
export function resetListeners(): void {
  handlers.clear();
  installedOn = null;
}
