// The embedded web interface: every file of its build, Brotli-compressed into the program at
// build time (desktop/config/embed_assets.cmake), keyed by the URL path under which the shell
// serves it on the program's own origin.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::shell {

struct Asset {
  std::string_view key;  // "/index.html", "/assets/index-….js"
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

std::span<const Asset> embedded_assets();
// The 32 × 32 application icon (PNG) of the window and the tray.
std::span<const unsigned char> tray_icon_png();

// The asset served for a request path: "/" is the page itself; a query or fragment is ignored.
const Asset* find_asset(std::string_view request_path);
std::string_view mime_type_for(std::string_view key);
// The file's bytes.
Result<std::string> decompress(const Asset& asset);

}  // namespace qv::shell
