#include "folder_trust.h"

#include <fmt/format.h>

namespace qv::helper {

FolderNotices& folder_notices() {
  static FolderNotices* notices = new FolderNotices();  // used by the log until the process ends
  return *notices;
}

bool FolderNotices::first(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_);
  return said_.insert(path).second;
}

bool FolderNotices::said(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_);
  return said_.count(path) != 0;
}

std::optional<std::string_view> folder_fault(const FolderFacts& f) {
  if (f.reparse_point) return "a link or junction, not a folder";
  if (!f.is_folder) return "not a folder";
  if (!f.trusted_owner) return "owned by another account";
  if (f.others_may_change) return "open to changes by other accounts";
  return std::nullopt;
}

namespace {

// The failed folder is moved aside and made anew, for the next request: safe, since the move
// takes the name of whatever is there (a junction itself, never what it leads to) and the new
// folder is made only where the name is free, with the helper's own security.
void replace_failed_folder(const FolderStep& step, std::string_view fault, const FolderPort& port,
                           FolderNotices& notices) {
  if (notices.said(step.path)) return;
  auto aside = port.move_aside(step.path);
  qv::Status made = aside ? port.create(step.path, step.kind) : qv::Status(err(aside.error()));
  if (made) {
    port.log(fmt::format("helper folder {} was {}; moved it to {} and made a new one", step.path, fault,
                         *aside));
    return;
  }
  if (notices.first(step.path))
    port.log(fmt::format("helper folder {} is {} and cannot be replaced ({}); it is not used until an "
                         "administrator removes it",
                         step.path, fault, made.error()));
}

}  // namespace

qv::Result<std::shared_ptr<const void>> secure_folder_chain(const std::vector<FolderStep>& chain,
                                                            const FolderPort& port,
                                                            FolderNotices& notices) {
  auto held = std::make_shared<std::vector<std::shared_ptr<const void>>>();
  for (const FolderStep& step : chain) {
    auto opened = port.open(step.path);
    if (opened && !*opened) {
      // Missing: made with its own security; a name taken meanwhile is checked like any other.
      (void)port.create(step.path, step.kind);
      opened = port.open(step.path);
    }
    if (!opened) return err(fmt::format("{}: {}", step.path, opened.error()));
    if (!*opened) return err(fmt::format("{}: cannot be made", step.path));
    if (auto fault = folder_fault((*opened)->facts)) {
      std::string why(*fault);
      opened->reset();  // let go of it before it is moved
      replace_failed_folder(step, why, port, notices);
      return err(fmt::format("{}: {}", step.path, why));
    }
    held->push_back(std::move((*opened)->hold));
  }
  return std::shared_ptr<const void>(held);
}

}  // namespace qv::helper
