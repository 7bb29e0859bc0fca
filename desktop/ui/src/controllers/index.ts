export { IdleWarning } from "./IdleWarning";
export { SystemEvents } from "./SystemEvents";
export { PeriodicRefresh } from "./PeriodicRefresh";
