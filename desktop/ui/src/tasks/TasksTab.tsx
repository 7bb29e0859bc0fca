import { CompactClockCard } from '../home/CompactClockCard';
import { ScreenRecordingBanner } from '../updates/ScreenRecordingBanner';
import { RegularizationApprovedBanner } from '../breaks/ApprovedBanner';
import { TaskList } from './TaskList';

// The Tasks tab: the compact clock card, the banners and the task list.
export function TasksTab() {
  return (
    <div className="space-y-3 p-3">
      <CompactClockCard />
      <ScreenRecordingBanner />
      <RegularizationApprovedBanner />
      <TaskList />
    </div>
  );
}

export default TasksTab;
