// The EWMH foreground window against a real X server (the test command runs it under Xvfb,
// which has no window manager: the test names the active window on the root itself).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "monitoring/monitoring.h"
#include "qv/utf.h"

// Last: Xlib defines None, Status and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qv::desktop {
namespace {

// Plays the window manager's part for get_active_window_info(): each test creates plain windows,
// writes the title and process properties on them, and names one as active on the root window. The
// call under test takes no arguments, so what it reports has to come from the X server and from
// /proc. All helpers share the connection d_, which SetUp opens and TearDown closes. Properties
// are written first and activate() comes last, because its XSync also pushes out the requests
// before it. Without a DISPLAY the tests are skipped.
class EwmhWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves d_ null, and TearDown still runs afterwards, which is why it checks the
    // pointer before using it.
    if (!std::getenv("DISPLAY"))
      GTEST_SKIP() << "DISPLAY is not set: these tests need an X server (the test command runs "
                      "them under Xvfb)";
    d_ = XOpenDisplay(nullptr);
    ASSERT_NE(d_, nullptr);
  }
  void TearDown() override {
    if (!d_) return;
    // The property sits on the root window, which is not destroyed with a test's own windows, so
    // it is removed here to keep one test's active window out of the next.
    XDeleteProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"));
    XCloseDisplay(d_);
  }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  Window make_window() {
    return XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
  }
  void set_net_name(Window w, const std::string& title) {
    XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
  }
  // For format 32 Xlib reads an array of long, even where long has 64 bits, so the value is passed
  // as a long and not as a 32-bit integer. The final 1 counts items, not bytes.
  void set_pid(Window w, long pid) {
    XChangeProperty(d_, w, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  void activate(Window w) {
    long id = static_cast<long>(w);
    XChangeProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&id), 1);
    // Waits until the server has handled every request sent so far; otherwise a reader on another
    // connection could still see the old state.
    XSync(d_, False);
  }

  Display* d_ = nullptr;
};

TEST_F(EwmhWindow, ReportsTheActiveWindowsTitleAndProcess) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    const char* name;
    std::string net_name;  // empty: none set
    std::string wm_name;   // empty: none set
    std::string title;
  };
  // In the last case 253 letters and a surrogate pair make 255 UTF-16 units. The cut at 254 keeps
  // only the pair's first half, which comes out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"UTF-8 title", "Inbox \xE2\x80\x94 Mail", "", "Inbox \xE2\x80\x94 Mail"},
      {"_NET_WM_NAME before WM_NAME", "net", "legacy", "net"},
      {"WM_NAME without _NET_WM_NAME", "", "legacy", "legacy"},
      {"no title", "", "", ""},
      {"300 characters keep 254", std::string(300, 'x'), "", std::string(254, 'x')},
      {"a pair cut in half ends in U+FFFD", std::string(253, 'a') + emoji, "",
       std::string(253, 'a') + "\xEF\xBF\xBD"},
  };
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Window w = make_window();
    // An empty string leaves the property absent instead of writing an empty one, so the fallback
    // from _NET_WM_NAME to WM_NAME is really exercised.
    if (!c.net_name.empty()) set_net_name(w, c.net_name);
    if (!c.wm_name.empty()) XStoreName(d_, w, c.wm_name.c_str());
    set_pid(w, getpid());
    activate(w);
    Result<ActiveWindowInfo> info = get_active_window_info();
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->title, c.title);
    EXPECT_EQ(info->process_id, static_cast<std::uint64_t>(getpid()));
    EXPECT_EQ(info->process_path, exe);
    XDestroyWindow(d_, w);
  }
}

// Runs a live process for each file name, because the name has to be drawn from the executable
// that /proc reports. Only the last extension goes, so my.tool.bin gives my.tool, and a leading
// dot does not start an extension.
TEST_F(EwmhWindow, TheAppNameIsTheExecutablesNameWithoutItsLastExtension) {
  struct Case {
    const char* file_name;
    const char* app_name;
  };
  const Case cases[] = {
      {"my.tool.bin", "my.tool"},
      {"notepad.exe", "notepad"},
      {"plain", "plain"},
      {".hidden", ".hidden"},
  };
  char dir_template[] = "/tmp/qv-window-info.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir = dir_template;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_name);
    // A process whose executable has that name: a copy of sleep.
    std::filesystem::path exe = dir / c.file_name;
    // It has to be a copy: /proc/<pid>/exe resolves symbolic links, so a link would show up as the
    // real sleep program.
    std::filesystem::copy_file("/bin/sleep", exe);
    // Until execl succeeds, the child's /proc entry still names this test program. The wait below
    // polls up to 500 times at 10 ms, about 5 seconds, before the window is queried.
    pid_t pid = fork();
    if (pid == 0) {
      execl(exe.c_str(), c.file_name, "30", static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit ends the child without running the exit handlers and
      // stream flushes it inherited from the test program.
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    Window w = make_window();
    set_net_name(w, "tool window");
    set_pid(w, pid);
    activate(w);
    // The child has replaced its image once /proc names the copy.
    for (int i = 0; i < 500 && std::filesystem::read_symlink("/proc/" + std::to_string(pid) +
                                                             "/exe") != exe;
         ++i)
      usleep(10'000);
    Result<ActiveWindowInfo> info = get_active_window_info();
    // The child is killed and reaped after the query, which needs it alive, but before the
    // assertions, since a failing ASSERT returns at once and would leave it running.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    XDestroyWindow(d_, w);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->process_path, exe.string());
    EXPECT_EQ(info->app_name, c.app_name);
  }
  std::filesystem::remove_all(dir);
}

TEST_F(EwmhWindow, NoUsableActiveWindowIsNoActiveWindow) {
  // The number stays in `gone` after the window is destroyed, giving an active window id that
  // refers to nothing.
  Window gone = make_window();
  XDestroyWindow(d_, gone);
  Window without_pid = make_window();
  set_net_name(without_pid, "no pid");
  Window dead_pid = make_window();
  set_pid(dead_pid, 0x7ffffff0);  // above any pid the kernel hands out
  struct Case {
    const char* name;
    // nullopt removes the property, while None writes it with the value 0; these are two different
    // states on the root window, and both must be refused.
    std::optional<Window> active;
  };
  const Case cases[] = {
      {"no _NET_ACTIVE_WINDOW", std::nullopt},
      {"active window None", None},
      {"active window destroyed", gone},
      {"no _NET_WM_PID", without_pid},
      {"process gone", dead_pid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.active)
      activate(*c.active);
    else
      XDeleteProperty(d_, DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"));
    // activate() already syncs, but the branch that deletes the property does not.
    XSync(d_, False);
    Result<ActiveWindowInfo> info = get_active_window_info();
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), "no active window");
  }
}

}  // namespace
}  // namespace qv::desktop
