// A logging back end for tests: registers itself with the facade (Debug and up) for its
// lifetime and keeps every record as "LEVEL target: message".
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qv/log.h"

namespace qv::desktop::testing {

class LogCapture : public qv::log::Backend {
 public:
  struct Line {
    qv::log::Level level;
    std::string target;
    std::string message;
  };

  explicit LogCapture(qv::log::Level max = qv::log::Level::Debug) {
    qv::log::reset_for_tests();
    qv::log::set_backend(this);
    qv::log::set_max_level(max);
  }
  ~LogCapture() override { qv::log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool enabled(qv::log::Level, std::string_view) const override { return true; }
  void log(const qv::log::Record& r) override {
    std::lock_guard lock(mu_);
    lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
  }
  void flush() override {}

  std::vector<Line> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The messages only, in order.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace qv::desktop::testing
