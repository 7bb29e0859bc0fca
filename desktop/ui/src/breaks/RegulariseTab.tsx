import { RegularizationApprovedBanner } from './ApprovedBanner';
import { TodaysBreaks } from './TodaysBreaks';

export function RegulariseTab() {
  return (
    <div className="flex flex-col gap-4 p-4 animate-fade-in">
      <div>
        <h1 className="text-lg font-semibold">Regularisation</h1>
        <p className="text-xs text-muted-foreground">Explain your breaks so they count as active</p>
      </div>
      <RegularizationApprovedBanner />
      <TodaysBreaks />
    </div>
  );
}
