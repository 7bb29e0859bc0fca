// The session and power listener on Linux: logind's signals on the system bus, through sd-bus.
// Lock and Unlock come from this process's own session object (other sessions are not heard);
// PrepareForSleep(true) is a suspend, PrepareForSleep(false) a resume. Without a system bus the
// listener logs it and ends; without a logind session it logs that and still hears sleep.
// Once it hears PrepareForShutdown it takes a delay inhibitor of logind's shut-down;
// PrepareForShutdown(true) ends the program through the page's way out, and the inhibitor is let
// go once that is over, or when the listener loses the bus and would no longer hear a shut-down.
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "qv/log.h"
#include "system_events.h"

namespace qv::desktop {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

std::string bus_error_text(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_is_set(e) && e->message) return e->message;
  return std::strerror(r < 0 ? -r : r);
}

int on_lock(sd_bus_message*, void*, sd_bus_error*) {
  handle_system_event(SystemEvent::Locked);
  return 0;
}

int on_unlock(sd_bus_message*, void*, sd_bus_error*) {
  handle_system_event(SystemEvent::Unlocked);
  return 0;
}

// A listener's delay inhibitor: its descriptor while it is held, else -1. Closed once: by the
// ending, by the listener as it ends, or by the process's end. Shared with the ending, which may
// let it go on the main thread after the listener has gone.
using Inhibitor = std::shared_ptr<std::atomic<int>>;

void let_go(const Inhibitor& inhibitor) {
  int fd = inhibitor->exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Inhibit("shutdown", who, why, "delay"): logind waits for the descriptor to close (within its
// own InhibitDelayMaxSec) before it shuts down.
void take_shutdown_inhibitor(sd_bus* bus, const Inhibitor& inhibitor) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface, "Inhibit", &error, &reply, "ssss",
                             "shutdown", "Qorva HR", "Sending the time tracked before the system shuts down",
                             "delay");
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  // The message owns its descriptor: a copy of ours outlives it.
  if (r >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) r = -errno;
  if (r >= 0)
    inhibitor->store(fd);
  else
    log::warn(kSystemEventsTarget, "[system_events] shut-down inhibitor refused: {}; a shut-down will not wait",
              bus_error_text(r, &error));
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

int on_prepare_for_shutdown(sd_bus_message* m, void* data, sd_bus_error*) {
  int start = 0;
  if (sd_bus_message_read(m, "b", &start) < 0 || !start) return 0;
  end_for_shutdown([inhibitor = *static_cast<Inhibitor*>(data)] { let_go(inhibitor); });
  return 0;
}

int on_prepare_for_sleep(sd_bus_message* m, void*, sd_bus_error*) {
  int start = 0;
  if (sd_bus_message_read(m, "b", &start) < 0) return 0;
  handle_system_event(start ? SystemEvent::Suspending : SystemEvent::Resumed);
  return 0;
}

// One logind session lookup: GetSessionByPID for this process, or GetSession("auto").
std::string lookup_session(sd_bus* bus, bool by_pid, std::string& failure) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string path;
  int r = by_pid ? sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface,
                                      "GetSessionByPID", &error, &reply, "u",
                                      static_cast<std::uint32_t>(::getpid()))
                 : sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface, "GetSession",
                                      &error, &reply, "s", "auto");
  const char* p = nullptr;
  if (r >= 0) r = sd_bus_message_read(reply, "o", &p);
  if (r >= 0 && p)
    path = p;
  else
    failure = bus_error_text(r, &error);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return path;
}

// The object path of this process's logind session: the session the process belongs to, else
// the one logind picks for the caller (the user's graphical session).
std::string session_path(sd_bus* bus, std::string& failure) {
  std::string path = lookup_session(bus, true, failure);
  if (path.empty()) path = lookup_session(bus, false, failure);
  return path;
}

}  // namespace

void system_event_thread() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_system(&bus); r < 0) {
    log::error(kSystemEventsTarget, "[system_events] system bus connection failed: {}",
               bus_error_text(r, nullptr));
    return;
  }

  std::string failure;
  std::string session = session_path(bus, failure);
  if (session.empty()) {
    log::error(kSystemEventsTarget,
               "[system_events] logind session lookup failed: {}; lock and unlock will not be seen",
               failure);
  } else {
    int r = sd_bus_match_signal(bus, nullptr, kLogind, session.c_str(), kSessionInterface, "Lock",
                                on_lock, nullptr);
    if (r >= 0)
      r = sd_bus_match_signal(bus, nullptr, kLogind, session.c_str(), kSessionInterface, "Unlock",
                              on_unlock, nullptr);
    if (r < 0)
      log::error(kSystemEventsTarget, "[system_events] session lock subscription failed: {}",
                 bus_error_text(r, nullptr));
  }
  if (int r = sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManagerInterface,
                                  "PrepareForSleep", on_prepare_for_sleep, nullptr);
      r < 0)
    log::error(kSystemEventsTarget, "[system_events] sleep subscription failed: {}",
               bus_error_text(r, nullptr));
  // Held only while a shut-down would be heard.
  Inhibitor inhibitor = std::make_shared<std::atomic<int>>(-1);
  if (int r = sd_bus_match_signal(bus, nullptr, kLogind, kManagerPath, kManagerInterface,
                                  "PrepareForShutdown", on_prepare_for_shutdown, &inhibitor);
      r < 0)
    log::error(kSystemEventsTarget, "[system_events] shut-down subscription failed: {}",
               bus_error_text(r, nullptr));
  else
    take_shutdown_inhibitor(bus, inhibitor);

  log::info(kSystemEventsTarget, "[system_events] listener started");

  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0 && r != -EINTR) break;
  }
  log::error(kSystemEventsTarget, "[system_events] system bus connection lost");
  sd_bus_flush_close_unref(bus);
  let_go(inhibitor);
}

}  // namespace qv::desktop
