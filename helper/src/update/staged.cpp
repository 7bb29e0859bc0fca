/*
 * Finds staged update packages, works out their age and reads the stager's pid from their names.
 * list_staged_packages filters the folder entries a StagedPort supplies, and update_in_progress
 * applies is_recent to what remains. The forms without a port use the system's own.
 */
#include "staged.h"

#include "qv/unicode.h"

namespace qv::helper {

namespace {
constexpr std::string_view kPrefix = "qorva-update-";
constexpr std::string_view kSuffix = ".msi";
}  // namespace

bool is_staged_name(std::string_view name) {
  // What stands between prefix and suffix is not checked: "qorva-update-.msi" passes, although
  // stager_pid_of_name finds no pid in it.
  std::string lower = qv::ascii_lower(name);
  return lower.starts_with(kPrefix) && lower.ends_with(kSuffix);
}

std::vector<StagedPackageEntry> list_staged_packages(const StagedPort& port) {
  std::vector<StagedPackageEntry> out;
  for (const auto& folder : port.folders) {
    auto entries = port.list(folder);
    // A folder that cannot be listed counts as empty, so update_in_progress finds nothing in it.
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.reparse_point || !is_staged_name(e.name)) continue;
      std::int64_t now = port.now_ns();
      // A write time in the future is passed over, so no listed age is negative.
      if (e.last_write_ns > now) continue;
      if (!port.trusted_owner(e.path)) continue;
      out.push_back({e.path, std::chrono::nanoseconds(now - e.last_write_ns)});
    }
  }
  return out;
}

std::vector<StagedPackageEntry> list_staged_packages() { return list_staged_packages(system_staged_port()); }

bool is_recent(const StagedPackageEntry& entry) {
  return std::chrono::duration_cast<std::chrono::seconds>(entry.age).count() <= kRecentStagedSeconds;
}

bool update_in_progress(const StagedPort& port) {
  for (const auto& e : list_staged_packages(port))
    if (is_recent(e)) return true;
  return false;
}

bool update_in_progress() { return update_in_progress(system_staged_port()); }

// The pointers lead into the caller's vector, which must stay alive and unchanged while they are
// used.
std::vector<const StagedPackageEntry*> recent_packages(const std::vector<StagedPackageEntry>& entries) {
  std::vector<const StagedPackageEntry*> out;
  for (const auto& e : entries)
    if (is_recent(e)) out.push_back(&e);
  return out;
}

std::optional<std::uint32_t> stager_pid_of_name(std::string_view file_name) {
  std::string lower = qv::ascii_lower(file_name);
  if (!lower.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(kPrefix.size());
  // Without a further hyphen the whole rest is kept, so "qorva-update-4321.msi" leaves "4321.msi"
  // and fails at the dot.
  rest = rest.substr(0, rest.find('-'));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the number
    // is: 4294967295 is accepted, 4294967296 is not.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> stager_pid(const std::filesystem::path& path) {
  auto name = strict_file_name(path);
  if (!name) return std::nullopt;
  return stager_pid_of_name(*name);
}

}  // namespace qv::helper
