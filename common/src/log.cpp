#include "qv/log.h"

#include <chrono>
#include <iterator>
#include <thread>

#include "qv/utf.h"

namespace qv::log {

namespace {
std::atomic<Backend*> g_backend{nullptr};
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
// Set by last(): no record is written after its own. Writers count themselves in first, so that
// last() sees every write that did not see the flag.
std::atomic<bool> g_closed{false};
std::atomic<int> g_writing{0};
// How long last() waits for writes under way (a write to a slow disk does not hold the end back).
constexpr auto kLastWait = std::chrono::milliseconds(500);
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
  if (!b) return;
  g_writing.fetch_add(1);
  if (!g_closed.load()) b->log(Record{level, target, message});
  g_writing.fetch_sub(1);
}

void last(Level level, std::string_view target, std::string_view message) {
  if (g_closed.exchange(true)) return;
  auto until = std::chrono::steady_clock::now() + kLastWait;
  while (g_writing.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  Backend* b = g_backend.load(std::memory_order_acquire);
  if (!b || static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed) || !b->enabled(level, target))
    return;
  b->log(Record{level, target, message});
  b->flush();
}

void reset_for_tests() {
  g_backend.store(nullptr, std::memory_order_release);
  g_max_level.store(static_cast<int>(Level::Off), std::memory_order_relaxed);
  g_closed.store(false);
}

}  // namespace qv::log
