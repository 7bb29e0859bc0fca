import type { ReactNode } from 'react';

export function ringArc(progress: number, circumference: number): number {
  const p = Number.isFinite(progress) ? Math.min(1, Math.max(0, progress)) : 0;
  return p * circumference;
}

// The arc moves in whole pixels, so a ring fed a figure that changes every second redraws (and
// eases) only when the change shows, about once a minute, not every second.
export function ProgressRing({ progress, size = 168, stroke = 7, children }: { progress: number; size?: number; stroke?: number; children?: ReactNode }) {
  const r = (size - stroke) / 2;
  const c = 2 * Math.PI * r;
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
          strokeDasharray={`${Math.round(ringArc(progress, c))} ${c}`}
          className="text-primary"
          style={{ transition: 'stroke-dasharray 700ms ease' }}
        />
      </svg>
      {children && <div className="absolute inset-0 flex flex-col items-center justify-center">{children}</div>}
    </div>
  );
}
