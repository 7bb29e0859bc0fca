import { useEffect, useRef, type ReactNode } from 'react';

export function ringArc(progress: number, circumference: number): number {
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return p * circumference;
}

/** `progress` at the last whole pixel of a ring of that size: a ring fed it draws the same arc. */
export function ringProgressStep(progress: number, size: number, stroke: number): number {
  const c = 2 * Math.PI * ((size - stroke) / 2);
  return Math.round(ringArc(progress, c)) / c;
}

// The arc moves in whole pixels, so a ring fed a figure that changes every second redraws only
// when the change shows, every few minutes, not every second. It eases into a jump (the day's
// figures arriving, a clock-in); a step of a pixel or two is drawn at once, in the tick's repaint,
// rather than as 40 frames of an easing nobody can see.
const EASED_JUMP_PX = 2;

export function ProgressRing({ progress, size = 168, stroke = 7, children }: { progress: number; size?: number; stroke?: number; children?: ReactNode }) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
  const arc = Math.round(ringArc(progress, c));
  const shown = useRef(arc);
  const eased = Math.abs(arc - shown.current) > EASED_JUMP_PX;
  useEffect(() => {
    shown.current = arc;
  }, [arc]);
  return (
    <div className="relative shrink-0" style={{ width: size, height: size }}>
      <svg width={size} height={size} className="-rotate-90" aria-hidden>
        <circle cx={size / 2} cy={size / 2} r={r} fill="none" stroke="currentColor" strokeWidth={stroke} className="text-primary/15" />
        <circle
          cx={size / 2}
          cy={size / 2}
          r={r}
          fill="none"
          stroke="currentColor"
          strokeWidth={stroke}
          strokeLinecap="round"
          strokeDasharray={`${arc} ${c}`}
          className="text-primary"
          style={eased ? { transition: 'stroke-dasharray 700ms ease' } : undefined}
        />
      </svg>
      {children && <div className="absolute inset-0 flex flex-col items-center justify-center">{children}</div>}
    </div>
  );
}
