// The body of get_active_window_info and the text rules its back ends share.
#include "window_info.h"

#include "qv/utf.h"

namespace qv::desktop {

namespace window_info {

std::string title_from_utf16(std::u16string_view units) {
  return utf16_to_utf8(units.substr(0, kMaxTitleUnits));
}

std::string_view file_name_of(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view strip_last_extension(std::string_view file_name) {
  std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

}  // namespace window_info

Result<ActiveWindowInfo> get_active_window_info() {
  std::optional<ActiveWindowInfo> info = window_info::query_foreground_window();
  if (!info) return err("no active window");
  if (!is_valid_utf8(info->process_path))
    info->process_path = utf32_to_utf8(utf8_to_utf32(info->process_path));
  return std::move(*info);
}

}  // namespace qv::desktop
