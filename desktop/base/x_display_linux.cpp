#include "x_display.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "qv/log.h"

namespace qv::desktop::xdisplay {

namespace {

struct Connection {
  Display* display;
  std::string log_target;
  std::string label;
  bool lost = false;
};

// The connections opened here. Taken only for lookups and changes of the list, never around an
// Xlib call, so a handler running inside any Xlib call can take it.
std::mutex& registry_lock() {
  static std::mutex m;
  return m;
}
std::vector<Connection>& registry() {
  static std::vector<Connection> list;
  return list;
}

// The connection opened here for `display`, or nullptr; called with the registry lock held.
Connection* find(Display* display) {
  auto& list = registry();
  auto it = std::find_if(list.begin(), list.end(),
                         [display](const Connection& c) { return c.display == display; });
  return it == list.end() ? nullptr : &*it;
}

XErrorHandler previous_error = nullptr;
XIOErrorHandler previous_io_error = nullptr;
std::atomic<void (*)()> display_closed{nullptr};

int on_error(Display* display, XErrorEvent* event) {
  std::string target, label;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    if (Connection* c = find(display)) {
      target = c->log_target;
      label = c->label;
    }
  }
  if (label.empty()) return previous_error ? previous_error(display, event) : 0;
  log::warn(target, "{}: X protocol error {} (request {}.{}) ignored", label,
            static_cast<int>(event->error_code), static_cast<int>(event->request_code),
            static_cast<int>(event->minor_code));
  return 0;
}

int on_io_error(Display* display) {
  std::string target, label;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    if (Connection* c = find(display)) {
      c->lost = true;
      target = c->log_target;
      label = c->label;
    }
  }
  if (label.empty()) {
    if (auto ended = display_closed.load()) ended();
    if (previous_io_error) return previous_io_error(display);
    std::exit(1);
  }
  log::error(target, "{}: connection to the X display lost", label);
  return 0;
}

// Replaces Xlib's per-connection exit: returning leaves the connection in its lost state.
void on_io_exit(Display*, void*) {}

}  // namespace

void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_threads();
    previous_error = XSetErrorHandler(on_error);
    previous_io_error = XSetIOErrorHandler(on_io_error);
  });
}

void on_display_closed(void (*ended)()) { display_closed.store(ended); }

Display* open(std::string log_target, std::string label) {
  install_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  {
    std::lock_guard<std::mutex> hold(registry_lock());
    registry().push_back({display, std::move(log_target), std::move(label)});
  }
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return display;
}

bool lost(Display* display) {
  std::lock_guard<std::mutex> hold(registry_lock());
  Connection* c = find(display);
  return c && c->lost;
}

void close(Display* display) {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard<std::mutex> hold(registry_lock());
  auto& list = registry();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [display](const Connection& c) { return c.display == display; }),
             list.end());
}

}  // namespace qv::desktop::xdisplay
