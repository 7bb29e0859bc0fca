import { useState } from 'react';
import { ChevronRight, RefreshCw } from 'lucide-react';
import { useAuthStore } from '../stores/auth';
import { useClockStore } from '../stores/clock';
import { APP_VERSION, PRODUCT_NAME } from '../api/config';
import { formatHours, formatShiftRange } from '../lib/format';
import { mergeClasses } from '../lib/cn';
import { triggerUpdateCheck, UpdateBanner } from '../updates';
import { BiometricsEntry, SignOutButton } from '../home/BiometricsEntry';
import { useWeekSummary } from '../week/WeekTab';
import { LaunchAtStartup } from './LaunchAtStartup';
import { Tiles } from '../home/Tiles';

type User = Record<string, unknown> | null;
const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const first = (u: User) => text(u?.firstName) || text(u?.first_name);
const last = (u: User) => text(u?.lastName) || text(u?.last_name);

export function initialsOf(user: User): string {
  const lead = first(user)[0] ?? text(user?.email)[0] ?? '?';
  return `${lead}${last(user)[0] ?? ''}`.toUpperCase();
}

export function fullNameOf(user: User): string {
  const name = [first(user), last(user)].filter(Boolean).join(' ');
  if (name) return name;
  const email = text(user?.email);
  return email ? email.split('@')[0] : 'You';
}

function Section({ title, children, hidden }: { title: string; children: React.ReactNode; hidden?: boolean }) {
  return (
    <section className={mergeClasses('rounded-2xl bg-white p-4 shadow-card', hidden && 'hidden')}>
      <h2 className="mb-2 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>
      {children}
    </section>
  );
}

export function ProfileTab({ onOpenDevices }: { onOpenDevices(): void }) {
  const user = useAuthStore((s) => s.user);
  const isClockedIn = useClockStore((s) => s.isClockedIn);
  const shift = useClockStore((s) => s.shift);
  const week = useWeekSummary();
  const [autostartKnown, setAutostartKnown] = useState(false);
  const breakMinutes = Number(shift?.break_minutes) || 0;

  return (
    <div className="flex flex-col gap-4 p-4 animate-fade-in">
      <h1 className="text-lg font-semibold">Profile</h1>
      <UpdateBanner />
      <section className="rounded-2xl bg-white p-4 shadow-card">
        <div className="flex items-center gap-3">
          <div className="relative flex h-12 w-12 items-center justify-center rounded-full bg-primary-soft font-semibold text-primary">
            {initialsOf(user)}
            <span className={mergeClasses('absolute bottom-0 right-0 h-3 w-3 rounded-full border-2 border-white', isClockedIn ? 'bg-emerald-500' : 'bg-muted-foreground/50')} />
          </div>
          <div>
            <div className="font-semibold">{fullNameOf(user)}</div>
            <span className="rounded-full bg-muted px-2 py-0.5 text-[11px]">{isClockedIn ? 'Clocked in · working' : 'Not clocked in'}</span>
          </div>
        </div>
        <div className="mt-4">
          <Tiles
            items={[
              ['Shift', formatShiftRange(shift)],
              ['Break', breakMinutes > 0 ? `${breakMinutes}m` : '—'],
              ['This week', formatHours(week.totalHours)],
            ]}
          />
        </div>
      </section>
      <Section title="Preferences" hidden={!autostartKnown}>
        <LaunchAtStartup onKnown={setAutostartKnown} />
      </Section>
      <Section title="App">
        <button type="button" onClick={() => triggerUpdateCheck()} className="flex w-full items-center gap-3 py-1 text-left">
          <RefreshCw className="h-4 w-4 text-primary" aria-hidden />
          <span className="flex-1">
            <span className="block text-sm font-medium">Check for updates</span>
            <span className="block text-xs text-muted-foreground">
              {PRODUCT_NAME} v{APP_VERSION}
            </span>
          </span>
          <ChevronRight className="h-4 w-4 text-muted-foreground" aria-hidden />
        </button>
        <BiometricsEntry onOpen={onOpenDevices} inSection />
      </Section>
      <SignOutButton />
    </div>
  );
}
