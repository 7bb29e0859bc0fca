// The foreground window on X11: the window manager names it in the root's _NET_ACTIVE_WINDOW;
// its title is _NET_WM_NAME (else WM_NAME), its process _NET_WM_PID, and the process's
// executable is /proc/PID/exe. Linux programs carry no version resource, so the application's
// name is the executable's file name.
// Before Xlib, whose Status macro would rename qv::Status.
#include "window_info.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "qv/utf.h"
#include "screen_x11.h"

namespace qv::desktop::window_info {

namespace {

struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  std::vector<unsigned char> bytes;  // `count` items of `format` bits, 32-bit ones as longs
};

// Reads the whole of a window's property; nothing when it is absent or the window is gone.
std::optional<Property> read_property(Display* d, Window w, const char* name, Atom type,
                                      x11::ErrorTrap& trap) {
  Atom atom = XInternAtom(d, name, False);
  Property p;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int rc = XGetWindowProperty(d, w, atom, 0, 1 << 20, False, type, &p.type, &p.format, &p.count,
                              &after, &data);
  int code = trap.take();
  if (rc != Success || code != 0 || p.type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  std::size_t item = p.format == 32 ? sizeof(long) : static_cast<std::size_t>(p.format / 8);
  if (data) p.bytes.assign(data, data + p.count * item);
  if (data) XFree(data);
  return p;
}

std::optional<unsigned long> read_cardinal(Display* d, Window w, const char* name, Atom type,
                                           x11::ErrorTrap& trap) {
  std::optional<Property> p = read_property(d, w, name, type, trap);
  if (!p || p->format != 32 || p->count < 1) return std::nullopt;
  long v = 0;
  std::memcpy(&v, p->bytes.data(), sizeof v);
  return static_cast<unsigned long>(v);
}

std::string read_title(Display* d, Window w, x11::ErrorTrap& trap) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  if (std::optional<Property> p = read_property(d, w, "_NET_WM_NAME", utf8, trap);
      p && p->format == 8)
    return std::string(p->bytes.begin(), p->bytes.end());
  XTextProperty text{};
  std::string title;
  if (XGetWMName(d, w, &text) && trap.take() == 0 && text.value) {
    char** list = nullptr;
    int n = 0;
    if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list) {
      if (n > 0 && list[0]) title = list[0];
      XFreeStringList(list);
    }
  }
  if (text.value) XFree(text.value);
  return title;
}

std::optional<std::string> executable_of(unsigned long pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string path(4096, '\0');
  ssize_t n = readlink(link.c_str(), path.data(), path.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(n));
  if (!is_valid_utf8(path)) return std::nullopt;  // a path that is no text is not reported
  return path;
}

}  // namespace

std::optional<ActiveWindowInfo> query_foreground_window() {
  x11::DisplayPtr display = x11::open_display();
  Display* d = display.get();
  if (!d) return std::nullopt;
  x11::ErrorTrap trap(d);
  std::optional<unsigned long> active =
      read_cardinal(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW, trap);
  if (!active || *active == None) return std::nullopt;
  Window w = *active;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(d, w, &attrs) || trap.take() != 0) return std::nullopt;

  ActiveWindowInfo info;
  info.title = title_from_utf16(utf8_to_utf16(read_title(d, w, trap)));
  std::optional<unsigned long> pid = read_cardinal(d, w, "_NET_WM_PID", XA_CARDINAL, trap);
  if (!pid || *pid == 0) return std::nullopt;
  std::optional<std::string> path = executable_of(*pid);
  if (!path) return std::nullopt;
  info.process_id = *pid;
  info.process_path = std::move(*path);
  info.app_name = std::string(strip_last_extension(file_name_of(info.process_path)));
  return info;
}

}  // namespace qv::desktop::window_info
