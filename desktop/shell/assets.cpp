#include "assets.h"

namespace qv::shell {

const Asset* find_asset(std::string_view request_path) {
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& a : embedded_assets())
    if (a.key == path) return &a;
  return nullptr;
}

std::string_view mime_type_for(std::string_view key) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"}, {".webp", "image/webp"}, {".jpg", "image/jpeg"},
  };
  for (const auto& t : types)
    if (key.size() >= t.ext.size() && key.substr(key.size() - t.ext.size()) == t.ext) return t.mime;
  return "application/octet-stream";
}

}  // namespace qv::shell
