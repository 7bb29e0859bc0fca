import { usePulse } from './ticker';

/** A small round dot that pulses on the page's one-second tick (a live timer, the monitoring chip). */
export function PulseDot({ className }: { className: string }) {
  return <span ref={usePulse()} className={`pulse-dot shrink-0 rounded-full ${className}`} aria-hidden />;
}
