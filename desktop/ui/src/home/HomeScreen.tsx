import { useAuthStore } from '../stores/auth';
import { greetingFor } from '../lib/format';
import { ScreenRecordingBanner, UpdateBanner } from '../updates';
import { TodaysBreaks } from '../breaks/TodaysBreaks';
import { HeroClockCard } from './HeroClockCard';
import { BiometricsEntry, SignOutButton } from './BiometricsEntry';

const text = (v: unknown) => (typeof v === 'string' && v.trim() ? v.trim() : '');

/** First name, else the local part of the e-mail address, else the fallback. */
export function displayFirstName(user: Record<string, unknown> | null, fallback: string): string {
  const first = text(user?.firstName) || text(user?.first_name);
  if (first) return first;
  const email = text(user?.email);
  return email ? email.split('@')[0] : fallback;
}

export function HomeScreen({ onOpenDevices }: { onOpenDevices(): void }) {
  const user = useAuthStore((s) => s.user);
  return (
    <div className="flex flex-col gap-4 p-4 animate-fade-in">
      <div>
        <h1 className="text-xl font-semibold">
          {greetingFor()}, <span data-testid="user-name">{displayFirstName(user, 'there')}</span>
        </h1>
        <p className="text-sm text-muted-foreground">Clock in to start your day</p>
      </div>
      <HeroClockCard />
      <UpdateBanner />
      <ScreenRecordingBanner />
      <TodaysBreaks hideWhenEmpty />
      <BiometricsEntry onOpen={onOpenDevices} />
      <SignOutButton />
    </div>
  );
}
