/*
 * Keeps the times of recent page ends and decides from them whether an end loads the page again or
 * ends the program, unless an ending already runs.
 */
#include "page_revival.h"

#include "qv/log.h"

namespace qv::shell {

std::string page_reload_line(std::string_view why) {
  return "qorva-desktop: the page's web process ended (" + std::string(why) + "); loading the page again";
}

std::string page_keeps_ending_line() {
  return "qorva-desktop: ending: the page's web process ended " + std::to_string(kPageEndsAllowed + 1) +
         " times within " + std::to_string(kPageEndsWindow.count()) + " minutes";
}

void PageRevival::page_ended(std::string_view why, const std::function<void()>& load_again) {
  if (ending_program_) return;
  // Told before the check below, because this call finishes an ending that was waiting for the
  // page.
  ending_.page_gone();
  // An ending under way (or over) goes on without the page; nothing is loaded for it.
  if (ending_.under_way() || ending_.over()) return;
  const auto now = port_.now();
  while (!ends_.empty() && now - ends_.front() >= kPageEndsWindow) ends_.pop_front();
  // After ends at minutes 0 and 1, one at minute 2 ends the program; one at minute 5 finds the
  // first expired and reloads.
  if (static_cast<int>(ends_.size()) >= kPageEndsAllowed) {
    ending_program_ = true;
    log::error("app_lib", "qorva-desktop: the page's web process ended ({})", why);
    log::error("app_lib", "{}", page_keeps_ending_line());
    port_.end(kPageKeepsEndingStatus);
    return;
  }
  ends_.push_back(now);
  log::warn("app_lib", "{}", page_reload_line(why));
  if (load_again) load_again();
}

void PageRevival::page_loaded() {
  if (!ending_program_) ending_.page_back();
}

}  // namespace qv::shell
