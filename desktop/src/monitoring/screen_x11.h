// What the X11 screen and foreground-window back ends share: their own display connection for
// one call, and a trap that turns X protocol errors on that connection into values (Xlib's
// default handler ends the process).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "x_display.h"

namespace qv::desktop::x11 {

// Connections come from x_display.h: a lost server fails the call in progress, not the program.
struct DisplayCloser {
  void operator()(Display* d) const { xdisplay::close(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The display named by DISPLAY, or null. A busy server can refuse a connection while it still
// holds the slots of clients that just left, so a refused connection is tried a few more times.
inline DisplayPtr open_display() {
  for (int attempt = 0;; ++attempt) {
    if (Display* d = xdisplay::open("app_lib::screen", "[screen] X connection"))
      return DisplayPtr(d);
    if (attempt == 9 || !std::getenv("DISPLAY")) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// While alive, protocol errors on `display` are recorded instead of ending the process; errors
// on other connections (the input hooks', the shell's) go to the handler that was there before.
// One trap at a time in the process, since the handler is process-wide.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display) : lock_(mutex()) {
    state().display = display;
    state().code = 0;
    state().previous = XSetErrorHandler(&ErrorTrap::handle);
  }
  ~ErrorTrap() {
    XSync(state().display, False);
    XSetErrorHandler(state().previous);
    state().display = nullptr;
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // The code of the first error since the trap was set or last asked (0 for none), after
  // waiting for the server to have handled every request sent so far.
  int take() {
    XSync(state().display, False);
    int code = state().code;
    state().code = 0;
    return code;
  }

 private:
  struct State {
    Display* display = nullptr;
    int code = 0;
    XErrorHandler previous = nullptr;
  };
  static State& state() {
    static State s;
    return s;
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static int handle(Display* display, XErrorEvent* event) {
    if (display == state().display) {
      if (state().code == 0) state().code = event->error_code;
      return 0;
    }
    return state().previous ? state().previous(display, event) : 0;
  }

  std::lock_guard<std::mutex> lock_;
};

}  // namespace qv::desktop::x11
