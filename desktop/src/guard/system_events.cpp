#include "system_events.h"

#include <atomic>
#include <mutex>

#include "input_hooks.h"
#include "qv/log.h"

namespace qv::desktop {

namespace {

constexpr std::uint64_t kWtsSessionLock = 7;
constexpr std::uint64_t kWtsSessionUnlock = 8;
constexpr std::uint64_t kPbtApmSuspend = 4;
constexpr std::uint64_t kPbtApmResumeSuspend = 7;
constexpr std::uint64_t kPbtApmResumeAutomatic = 0x12;

// The handle the events go through: written once, before the listener starts.
std::mutex app_lock;
AppHandlePtr system_events_app;

AppHandlePtr stored_app() {
  std::lock_guard lock(app_lock);
  return system_events_app;
}

std::string_view event_name(SystemEvent e) {
  switch (e) {
    case SystemEvent::Locked: return kEventLocked;
    case SystemEvent::Unlocked: return kEventUnlocked;
    case SystemEvent::Suspending: return kEventSuspending;
    case SystemEvent::Resumed: return kEventResumed;
  }
  return {};
}

}  // namespace

bool store_system_events_app(const AppHandlePtr& app) {
  std::lock_guard lock(app_lock);
  if (system_events_app) return false;
  system_events_app = app;
  return true;
}

void start_system_events(const AppHandlePtr& app) {
  store_system_events_app(app);
  spawn_detached_or_abort(system_event_thread);
}

void emit_system_event(std::string_view name) {
  AppHandlePtr app = stored_app();
  if (!app) return;
  Status s = app->try_emit(name, OrderedJson(nullptr));
  if (s)
    log::info(kSystemEventsTarget, "[system_events] emitted {}", name);
  else
    log::warn(kSystemEventsTarget, "[system_events] emit {} failed: {}", name, s.error());
}

void end_for_shutdown(std::function<void()> released) {
  AppHandlePtr app = stored_app();
  if (!app) {
    if (released) released();
    return;
  }
  app->end_for_system({SystemEndKind::Shutdown}, std::move(released));
}

void handle_system_event(SystemEvent event) {
  if (event == SystemEvent::Unlocked || event == SystemEvent::Resumed) {
    wake_counter.fetch_add(1);
    hook_repair_paused_until.store(0);
    (void)request_hook_reinstall(event == SystemEvent::Unlocked ? "session unlock"
                                                                : "resume from sleep");
  }
  emit_system_event(event_name(event));
}

std::optional<SystemEvent> session_change_event(std::uint64_t wparam) {
  if (wparam == kWtsSessionLock) return SystemEvent::Locked;
  if (wparam == kWtsSessionUnlock) return SystemEvent::Unlocked;
  return std::nullopt;
}

std::optional<SystemEvent> power_broadcast_event(std::uint64_t wparam) {
  if (wparam == kPbtApmSuspend) return SystemEvent::Suspending;
  if (wparam == kPbtApmResumeSuspend || wparam == kPbtApmResumeAutomatic)
    return SystemEvent::Resumed;
  return std::nullopt;
}

}  // namespace qv::desktop
