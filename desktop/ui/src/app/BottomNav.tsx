import { BarChart3, CalendarCheck, ListChecks, User, type LucideIcon } from 'lucide-react';
import { useTabStore, type TabId } from '../stores/tab';
import { mergeClasses } from '../lib/cn';

export const TABS: { id: TabId; label: string; icon: LucideIcon }[] = [
  { id: 'tasks', label: 'Tasks', icon: ListChecks },
  { id: 'regularise', label: 'Regularise', icon: CalendarCheck },
  { id: 'week', label: 'Week', icon: BarChart3 },
  { id: 'profile', label: 'Profile', icon: User },
];

export function BottomNav() {
  const tab = useTabStore((s) => s.tab);
  const setTab = useTabStore((s) => s.setTab);
  return (
    <nav className="flex border-t border-border bg-white" aria-label="Sections">
      {TABS.map(({ id, label, icon: Icon }) => {
        const current = id === tab;
        return (
          <button
            key={id}
            type="button"
            aria-current={current ? 'page' : undefined}
            onClick={() => setTab(id)}
            className={mergeClasses(
              'flex flex-1 flex-col items-center gap-0.5 py-2 text-[11px]',
              current ? 'font-semibold text-primary' : 'text-muted-foreground',
            )}
          >
            <Icon className="h-5 w-5" strokeWidth={current ? 2.4 : 1.8} aria-hidden />
            {label}
          </button>
        );
      })}
    </nav>
  );
}
