// The foreground window for the web interface: its title, its application's name, and the
// process that owns it. The portable half shapes the values; the back ends (EWMH on X11, the
// Win32 foreground window) query the system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "monitoring.h"

namespace qv::desktop::window_info {

// The longest title kept, in UTF-16 units (the Win32 title buffer less its NUL).
inline constexpr std::size_t kMaxTitleUnits = 254;

// What the back end reads of the foreground window; nothing when there is no usable one.
std::optional<ActiveWindowInfo> query_foreground_window();

// The title from its UTF-16 units: cut to kMaxTitleUnits, unpaired surrogates (a pair cut in
// half included) become U+FFFD.
std::string title_from_utf16(std::u16string_view units);
// The last component of a path, with either separator.
std::string_view file_name_of(std::string_view path);
// A file name without its last extension ("my.tool.exe" gives "my.tool"); a name whose only dot
// is its first character stays whole.
std::string_view strip_last_extension(std::string_view file_name);

}  // namespace qv::desktop::window_info
