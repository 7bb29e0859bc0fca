// The input hooks on Linux: XInput2 raw events selected on the root window of the X display,
// one X connection per hook kind (keyboard: raw key events; mouse: raw buttons and motion), so
// that a reinstall can keep the previous connection of a kind until its replacement is in place.
// Events whose source is an XTEST device (synthesised input) count as injected. The system's
// last-input time comes from the XScreenSaver extension's idle time. Every connection comes from
// x_display.h, so that an X error or a lost server never ends the program: a hook whose server
// went away is closed, and the hooks are installed again every 30 s until both are back.
#include "input_hooks.h"
#include "qv/log.h"
#include "x_display.h"

// After the project's headers: Xlib defines macros (Status, None, Bool) that clash with them.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::desktop {

namespace {

// Error codes of a hook that could not be installed (errno values, as the log shows them).
constexpr std::uint32_t kErrNoDisplay = ENXIO;
constexpr std::uint32_t kErrNoXInput2 = ENOTSUP;

// Raw events of the master devices on the root window need XInput 2.1.
constexpr int kXInputMajor = 2;
constexpr int kXInputMinor = 1;

// How often the hook thread tries again after a hook's server went away.
constexpr int kLostHookRetryMs = 30'000;

// The server's XInput is too old for raw events: written once per run.
std::atomic<bool> old_xinput_logged{false};

// The hook thread's queue: a reinstall request is one write to this eventfd. Writers use the
// descriptor only under the lock, and the hook thread takes it away under the same lock before
// it closes it, so no request is written to a closed descriptor or to a file that reuses it.
std::mutex hook_queue_mutex;
int hook_queue_fd = -1;  // guarded by hook_queue_mutex

// One hook: an X connection with raw events of one kind selected on the root window.
struct XHook {
  Display* display = nullptr;
  int xi_opcode = 0;
  std::vector<int> xtest_devices;  // slave devices whose events are synthesised

  bool injected(int sourceid) const {
    for (int id : xtest_devices)
      if (id == sourceid) return true;
    return false;
  }
};

void close_hook(XHook*& hook) {
  if (!hook) return;
  xdisplay::close(hook->display);
  delete hook;
  hook = nullptr;
}

// Opens a connection and selects the raw events of one kind; nullptr and the error on failure.
XHook* open_hook(bool keyboard, std::uint32_t& error) {
  Display* d = xdisplay::open(std::string(kWindowsInputTarget),
                              keyboard ? "[windows_input] keyboard hook"
                                       : "[windows_input] mouse hook");
  if (!d) {
    error = kErrNoDisplay;
    return nullptr;
  }
  int opcode = 0, ev = 0, er = 0;
  int major = kXInputMajor, minor = kXInputMinor;
  bool has_extension = XQueryExtension(d, "XInputExtension", &opcode, &ev, &er);
  bool answered = has_extension && XIQueryVersion(d, &major, &minor) == Success;
  if (!answered || major < kXInputMajor || (major == kXInputMajor && minor < kXInputMinor)) {
    if (!old_xinput_logged.exchange(true)) {
      if (answered)
        log::error(kWindowsInputTarget,
                   "[windows_input] the X server has XInput {}.{}; raw input events need {}.{} or "
                   "later — no input hooks",
                   major, minor, kXInputMajor, kXInputMinor);
      else
        log::error(kWindowsInputTarget,
                   "[windows_input] the X server has no XInput 2 — no input hooks");
    }
    xdisplay::close(d);
    error = kErrNoXInput2;
    return nullptr;
  }
  auto* hook = new XHook{d, opcode, {}};

  int count = 0;
  if (XIDeviceInfo* devices = XIQueryDevice(d, XIAllDevices, &count)) {
    for (int i = 0; i < count; ++i) {
      bool slave = devices[i].use == XISlaveKeyboard || devices[i].use == XISlavePointer;
      if (slave && devices[i].name && std::strstr(devices[i].name, "XTEST"))
        hook->xtest_devices.push_back(devices[i].deviceid);
    }
    XIFreeDeviceInfo(devices);
  }

  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (keyboard) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
  } else {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XISetMask(bits, XI_RawMotion);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XFlush(d);
  return hook;
}

struct HookPair {
  XHook* keyboard_hook = nullptr;
  XHook* mouse_hook = nullptr;
};

void install_hooks(HookPair& pair, InstallReason reason) {
  HookInstallOutcome o;
  o.reason = reason;
  XHook* keyboard = open_hook(true, o.keyboard_error);
  XHook* mouse = open_hook(false, o.mouse_error);
  o.keyboard_new = keyboard != nullptr;
  o.mouse_new = mouse != nullptr;
  if (keyboard) {
    close_hook(pair.keyboard_hook);
    pair.keyboard_hook = keyboard;
  }
  if (mouse) {
    close_hook(pair.mouse_hook);
    pair.mouse_hook = mouse;
  }
  o.keyboard_present = pair.keyboard_hook != nullptr;
  o.mouse_present = pair.mouse_hook != nullptr;
  record_hook_install(o);
}

// Serves every queued event of one hook connection.
void drain(XHook* hook) {
  while (XPending(hook->display) > 0) {
    XEvent ev;
    XNextEvent(hook->display, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != hook->xi_opcode) continue;
    if (!XGetEventData(hook->display, cookie)) continue;
    switch (cookie->evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion: {
        auto* raw = static_cast<XIRawEvent*>(cookie->data);
        note_input_event(system_tick_ms(), hook->injected(raw->sourceid));
        break;
      }
      default:
        break;
    }
    XFreeEventData(hook->display, cookie);
  }
}

}  // namespace

std::uint64_t system_tick_ms() {
  // CLOCK_BOOTTIME goes on while the machine sleeps, like the Windows tick count: time asleep
  // counts as idle.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

std::optional<std::uint32_t> system_last_input_time() {
  // The health checker's own connection, opened when first needed and kept until its server
  // goes away (the next reading opens a new one).
  static Display* display = nullptr;
  static bool has_extension = false;
  if (display && xdisplay::lost(display)) {
    xdisplay::close(display);
    display = nullptr;
  }
  if (!display) {
    display = xdisplay::open(std::string(kWindowsInputTarget), "[windows_input] idle reading");
    if (!display) return std::nullopt;
    int ev = 0, er = 0;
    has_extension = XScreenSaverQueryExtension(display, &ev, &er);
  }
  if (!has_extension) return std::nullopt;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::uint64_t now = system_tick_ms();
  bool ok = XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0;
  unsigned long idle = info->idle;
  XFree(info);
  if (!ok || xdisplay::lost(display)) return std::nullopt;
  return static_cast<std::uint32_t>(now - idle);
}

std::uint32_t post_hook_reinstall(std::uint32_t thread_id) {
  std::lock_guard lock(hook_queue_mutex);
  if (hook_queue_fd < 0 || thread_id != hook_thread_id.load()) return ESRCH;
  std::uint64_t one = 1;
  if (::write(hook_queue_fd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    return errno != 0 ? static_cast<std::uint32_t>(errno) : EIO;
  return 0;
}

int open_hook_queue() {
  int queue = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (queue < 0) return -1;
  std::lock_guard lock(hook_queue_mutex);
  hook_queue_fd = queue;
  return queue;
}

void close_hook_queue() {
  int queue = -1;
  {
    std::lock_guard lock(hook_queue_mutex);
    std::swap(queue, hook_queue_fd);
  }
  if (queue >= 0) ::close(queue);
}

void hook_thread_main() {
  // The hook thread keeps the default priority on Linux: a raised priority needs privileges the
  // agent does not have, and raw events are queued by the X server meanwhile.
  int queue = open_hook_queue();
  if (queue < 0) {
    // Without its queue the thread cannot serve reinstalls: report both hooks as not installed.
    auto e = static_cast<std::uint32_t>(errno);
    record_hook_install({InstallReason::Startup, false, false, false, false, e, e});
    hook_thread_ended();
    return;
  }
  hook_thread_started(static_cast<std::uint32_t>(::syscall(SYS_gettid)));

  HookPair pair;
  install_hooks(pair, InstallReason::Startup);
  bool retry_due = false;  // a hook's server went away and the hooks are not both back yet

  for (;;) {
    // A hook whose server went away is closed; the others keep running.
    bool closed = false;
    for (XHook** h : {&pair.keyboard_hook, &pair.mouse_hook}) {
      if (*h && xdisplay::lost((*h)->display)) {
        close_hook(*h);
        closed = retry_due = true;
      }
    }
    if (closed && !pair.keyboard_hook && !pair.mouse_hook) hooks_missing.store(true);
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {queue, POLLIN, 0};
    for (XHook* h : {pair.keyboard_hook, pair.mouse_hook})
      if (h) fds[n++] = {ConnectionNumber(h->display), POLLIN, 0};
    // Xlib may hold events already read from the socket: serve those before waiting.
    for (XHook* h : {pair.keyboard_hook, pair.mouse_hook})
      if (h) drain(h);
    int ready = ::poll(fds, n, retry_due ? kLostHookRetryMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool requested = false;
    if (fds[0].revents & POLLIN) {
      std::uint64_t requests = 0;
      requested =
          ::read(queue, &requests, sizeof requests) == static_cast<ssize_t>(sizeof requests);
    }
    if (requested || (ready == 0 && retry_due)) {
      install_hooks(pair, InstallReason::Reinstall);
      retry_due = !(pair.keyboard_hook && pair.mouse_hook);
    }
  }

  close_hook_queue();
  close_hook(pair.keyboard_hook);
  close_hook(pair.mouse_hook);
  hook_thread_ended();
}

}  // namespace qv::desktop
