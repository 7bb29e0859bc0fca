/*
 * Holds the parts of staging that need no system calls of their own: passing on and giving up
 * ownership of the staged file, naming it and its log, and converting paths to and from UTF-8.
 */
#include "update_staging.h"

#include <fmt/format.h>

namespace qv::helper {

StagedFileHandle& StagedFileHandle::operator=(StagedFileHandle&& o) noexcept {
  if (this != &o) {
    // The handle held so far is closed first, and the source is then emptied so that its
    // destructor cannot close the same handle twice.
    close();
    native_ = o.native_;
    o.native_ = kNone;
  }
  return *this;
}

void StagedPackage::release() {
  // The handle goes first because on Windows it denies delete sharing and would block the
  // deletion. Clearing the path makes a second release, such as the destructor's, do nothing.
  handle_.close();
  if (!file_path_.empty()) delete_file_quietly(file_path_);
  file_path_.clear();
}

std::string path_text(const std::filesystem::path& path) {
  std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

std::filesystem::path text_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string staged_file_name(std::uint32_t helper_pid, std::uint64_t unix_ns) {
  return fmt::format("{}{}-{}.msi", "qorva-update-", helper_pid, unix_ns);
}

std::string installer_log_path(std::string_view staged_path) {
  std::size_t sep = staged_path.find_last_of("/\\");
  // A dot counts only after the last separator: "/a.b/pkg" gives "/a.b/pkg.log", not "/a.log".
  std::size_t dot = staged_path.rfind('.');
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep))
    return std::string(staged_path) + ".log";
  return std::string(staged_path.substr(0, dot)) + ".log";
}

}  // namespace qv::helper
