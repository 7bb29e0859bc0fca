// The system's own end of the program (a shut-down, the session's end, a signal), apart from the
// platform: what the log and the page are told, one ending at a time, the page's answer or the
// limit, the same signal again that ends the program at once, and a page whose web process has
// ended, which ends it at once too. The back ends only feed it: the signals, logind's shut-down,
// the session manager's end of the session and the web view's end on Linux, the end of the
// session and the console's events on Windows. Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "qv/json.h"

namespace qv::shell {

using desktop::SystemEnd;
using desktop::SystemEndKind;

inline constexpr std::string_view kProgramEndingEvent = "system://program-ending";
// How long the page's way out may take, from the event.
inline constexpr std::chrono::milliseconds kProgramEndingLimit{4000};

// "qorva-desktop: ending: the system is shutting down", "…: the session ends", "…: signal 15".
std::string program_ending_line(const SystemEnd& why);
// The ending's second line when the page cannot run its way out.
inline constexpr std::string_view kPageGoneLine = "qorva-desktop: ending: the page could not answer (its web process ended)";
// The log's last line when the display has gone and the program with it (no way out can run).
inline constexpr std::string_view kDisplayClosedLine = "qorva-desktop: ending: the display closed";
// {"reason": "shutdown" | "session-end" | "signal", "signal"?: number}
OrderedJson program_ending_payload(const SystemEnd& why);

class ProgramEnding {
 public:
  struct Port {
    // Delivers system://program-ending with the payload to the page.
    std::function<void(const OrderedJson& payload)> emit;
    // Runs `fn` on the main thread once `delay` has passed.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)> after;
    // Ends the event loop (the program ends with 0).
    std::function<void()> quit;
    // From here on the single-instance guard takes no later launch's record (this process will
    // not run it): a launch that comes meanwhile waits for the guard to come free.
    std::function<void()> stop_taking_launches;
  };
  explicit ProgramEnding(Port port) : port_(std::move(port)) {}

  // The system asks the program to end. The first request logs why, tells the page and waits for
  // its answer within the limit; a signal heard already in this ending ends the program at once,
  // any other request meanwhile waits with it. `released` runs once the ending is over, before
  // the loop is told to end.
  void request(const SystemEnd& why, std::function<void()> released = {});
  // The page's way out has ended (shell|program_ending_done); nothing when no ending runs.
  void page_done();
  // The page's web process has ended (killed with the program, crashed): no answer can come. An
  // ending under way ends at once, saying so; one that comes later does not wait either.
  void page_gone();
  // A new page has loaded in place of one that ended: a later ending waits for its answer again.
  void page_back() { page_gone_ = false; }

  bool under_way() const { return state_ == State::Waiting; }
  bool over() const { return state_ == State::Over; }

 private:
  enum class State { Idle, Waiting, Over };
  void finish();

  Port port_;
  State state_ = State::Idle;
  bool page_gone_ = false;
  std::vector<int> signals_;  // heard while the ending waits
  std::vector<std::function<void()>> released_;
};

}  // namespace qv::shell
