#include "qv/log.h"

#include <iterator>

#include "qv/utf.h"

namespace qv::log {

namespace {
std::atomic<Backend*> g_backend{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace

bool set_backend(Backend* backend) {
  Backend* expected = nullptr;
  return g_backend.compare_exchange_strong(expected, backend, std::memory_order_acq_rel);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level max_level() { return static_cast<Level>(g_max_level.load(std::memory_order_relaxed)); }

bool would_log(Level level, std::string_view target) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  Backend* b = g_backend.load(std::memory_order_acquire);
  return b && b->enabled(level, target);
}

std::string one_line(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  auto to = std::back_inserter(out);
  for (std::size_t i = 0; i < message.size();) {
    auto byte = static_cast<unsigned char>(message[i]);
    if (byte >= 0x20 && byte < 0x7F) {  // printable ASCII, the whole of most messages
      out += message[i++];
      continue;
    }
    std::size_t start = i;
    std::optional<char32_t> c = decode_utf8_at(message, i);
    if (!c) {
      for (std::size_t k = start; k < i; ++k)
        fmt::format_to(to, "\\x{:02X}", static_cast<unsigned char>(message[k]));
    } else if (*c == '\r' || *c == '\n') {
      out += ' ';
    } else if (*c < 0x80) {
      fmt::format_to(to, "\\x{:02X}", static_cast<unsigned>(*c));  // C0 and DEL
    } else if (*c <= 0x9F || *c == 0x2028 || *c == 0x2029) {
      fmt::format_to(to, "\\u{:04X}", static_cast<unsigned>(*c));  // C1, line and paragraph separators
    } else {
      out.append(message.substr(start, i - start));
    }
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return;
  Backend* b = g_backend.load(std::memory_order_acquire);
  if (b) b->log(Record{level, target, message});
}

void reset_for_tests() {
  g_backend.store(nullptr, std::memory_order_release);
  g_max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
}

}  // namespace qv::log
