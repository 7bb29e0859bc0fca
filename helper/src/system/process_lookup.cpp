/*
 * Compares, splits and joins paths as plain text, and turns native device paths into drive paths
 * with the help of a lookup the caller passes in. Splitting rests on file_name_of: folder_of cuts
 * the path where that name begins. Both return views into the caller's text, which must outlive
 * them.
 */
#include "process_lookup.h"

#include <fmt/format.h>

namespace qv::helper {

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_separator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && same_path(text.substr(0, prefix.size()), prefix);
}

}  // namespace

// Only A to Z are folded; other bytes, and the two kinds of separator, must match exactly.
bool same_path(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::string_view> file_name_of(std::string_view path) {
  while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
  // For "/usr/bin/" the last separator is gone by now, so i walks back from 8 to 5 and the name is
  // "bin".
  std::size_t i = path.size();
  while (i > 0 && !is_separator(path[i - 1])) --i;
  std::string_view name = path.substr(i);
#ifdef _WIN32
  // "C:" alone is a drive, not a file.
  if (i == 0 && name.size() == 2 && name[1] == ':') return std::nullopt;
#endif
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

std::optional<std::string_view> folder_of(std::string_view path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  // The name is a view into `path`, so the pointer difference is its offset: 5 for "/usr/bin",
  // which gives "/usr/" and then "/usr".
  std::size_t end = static_cast<std::size_t>(name->data() - path.data());
  if (end == 0) return std::nullopt;
  std::string_view folder = path.substr(0, end);
  // Keep a root's separator ("/" or "C:\"); drop the one that ends any other folder.
  if (folder.size() > 1 && is_separator(folder.back())) {
    std::string_view shorter = folder.substr(0, folder.size() - 1);
#ifdef _WIN32
    bool root = shorter.size() == 2 && shorter[1] == ':';
#else
    bool root = false;
#endif
    if (!root) folder = shorter;
  }
  return folder;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
#ifdef _WIN32
  constexpr char kSep = '\\';
#else
  constexpr char kSep = '/';
#endif
  if (!out.empty() && !is_separator(out.back())) out += kSep;
  out += name;
  return out;
}

std::optional<std::string> drive_path_from_native(
    std::string_view native,
    const std::function<std::optional<std::string>(const std::string& device)>& device_target) {
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string device = fmt::format("{}:", letter);
    std::optional<std::string> target = device_target(device);
    if (!target || target->empty()) continue;
    if (native.size() <= target->size()) continue;
    if (!starts_with_ignoring_ascii_case(native, *target)) continue;
    // The target must end at a separator, or "\Device\HarddiskVolume1" would also match a path on
    // "\Device\HarddiskVolume10". The length check above keeps this index in range.
    if (native[target->size()] != '\\') continue;
    return fmt::format("{}{}", device, native.substr(target->size()));
  }
  return std::nullopt;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    ProcessHandle old(release());  // closes what this held
    native_ = o.release();
  }
  return *this;
}

}  // namespace qv::helper
