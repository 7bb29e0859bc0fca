// The Tasks tab: the compact clock card, the banners and the task list.
export function TasksTab() {
  return null;
}

export default TasksTab;
