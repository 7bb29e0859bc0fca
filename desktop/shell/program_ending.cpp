#include "program_ending.h"

#include <algorithm>

#include "qv/log.h"

namespace qv::shell {

std::string program_ending_line(const SystemEnd& why) {
  switch (why.kind) {
    case SystemEndKind::Shutdown: return "qorva-desktop: ending: the system is shutting down";
    case SystemEndKind::SessionEnd: return "qorva-desktop: ending: the session ends";
    case SystemEndKind::Signal: return "qorva-desktop: ending: signal " + std::to_string(why.signal);
  }
  return {};
}

OrderedJson program_ending_payload(const SystemEnd& why) {
  switch (why.kind) {
    case SystemEndKind::Shutdown: return OrderedJson{{"reason", "shutdown"}};
    case SystemEndKind::SessionEnd: return OrderedJson{{"reason", "session-end"}};
    case SystemEndKind::Signal: return OrderedJson{{"reason", "signal"}, {"signal", why.signal}};
  }
  return {};
}

void ProgramEnding::request(const SystemEnd& why, std::function<void()> released) {
  if (released) released_.push_back(std::move(released));
  switch (state_) {
    case State::Idle:
      // Said before anything else of the way out, so that the log tells why the program went
      // even when the system kills it before the page answers.
      log::info("app_lib", "{}", program_ending_line(why));
      state_ = State::Waiting;
      if (port_.stop_taking_launches) port_.stop_taking_launches();
      if (page_gone_) {
        log::info("app_lib", "{}", kPageGoneLine);
        finish();
        return;
      }
      if (why.kind == SystemEndKind::Signal) signals_.push_back(why.signal);
      port_.emit(program_ending_payload(why));
      port_.after(kProgramEndingLimit, [this] {
        if (state_ == State::Waiting) finish();
      });
      return;
    case State::Waiting:
      // Only a signal heard already is someone insisting. Another end meanwhile (the SIGHUP that
      // systemd sends right after SIGTERM as it stops a session, a shut-down, the session's end)
      // waits for the same answer or limit, its holder let go with the rest.
      if (why.kind != SystemEndKind::Signal) return;
      if (std::find(signals_.begin(), signals_.end(), why.signal) != signals_.end()) {
        finish();
        return;
      }
      signals_.push_back(why.signal);
      return;
    case State::Over:
      // The loop is ending already; what came with this request is let go with it.
      for (auto& fn : std::exchange(released_, {})) fn();
      return;
  }
}

void ProgramEnding::page_done() {
  if (state_ == State::Waiting) finish();
}

void ProgramEnding::page_gone() {
  if (page_gone_ || state_ == State::Over) return;
  page_gone_ = true;
  if (state_ != State::Waiting) return;
  log::info("app_lib", "{}", kPageGoneLine);
  finish();
}

void ProgramEnding::finish() {
  state_ = State::Over;
  for (auto& fn : std::exchange(released_, {})) fn();
  port_.quit();
}

}  // namespace qv::shell
