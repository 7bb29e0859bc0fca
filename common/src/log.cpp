#include "qv/log.h"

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
