// A page whose web process ends while the program runs, apart from the platform. With no ending
// under way the page is loaded again (the session kept, as a reload keeps it), so the program
// never goes on without a page that speaks for it; a page that keeps ending ends the program with
// a log line, so its keep-alives stop and the service's own rule for a silent agent applies. With
// an ending under way the ending is told instead, and it waits for no page. Everything here runs
// on the main thread; both back ends feed it (WebKitGTK's web-process-terminated, WebView2's
// ProcessFailed).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "program_ending.h"

namespace qv::shell {

// The page may end this many times within kPageEndsWindow; the next end ends the program.
inline constexpr int kPageEndsAllowed = 2;
inline constexpr std::chrono::minutes kPageEndsWindow{5};
// The program's exit status when the page keeps ending.
inline constexpr int kPageKeepsEndingStatus = 3;

// "qorva-desktop: the page's web process ended (crashed); loading the page again"
std::string page_reload_line(std::string_view why);
// "qorva-desktop: ending: the page's web process ended 3 times within 5 minutes"
std::string page_keeps_ending_line();

class PageRevival {
 public:
  using Clock = std::chrono::steady_clock;
  struct Port {
    std::function<Clock::time_point()> now;
    // Ends the program with this status at once: no way out can run without a page.
    std::function<void(int status)> end;
  };
  PageRevival(ProgramEnding& ending, Port port) : ending_(ending), port_(std::move(port)) {}

  // The page's web process has ended; `why` says how, for the log ("crashed", "its renderer
  // exited"). `load_again` loads the page anew (a reload, or a new web view where the old one
  // cannot come back); it runs only when the program carries on.
  void page_ended(std::string_view why, const std::function<void()>& load_again);
  // A new page has started loading: a later ending waits for its answer again.
  void page_loaded();

 private:
  ProgramEnding& ending_;
  Port port_;
  std::deque<Clock::time_point> ends_;  // within the window, oldest first
  bool ending_program_ = false;
};

}  // namespace qv::shell
