// A limit on log lines that any local account can cause at will (the refusals of requests that do
// not come from the desktop app), so that a loop of requests cannot fill the disk through the
// helper's log, which is never rotated.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::helper {

// A token bucket: kBurst lines go through at once and one more every kRefill; the lines held back
// meanwhile are counted, and the count is written as one line (`count_line` of it) right before
// the next line that goes through, or when the service stops (write_held_back_log_counts).
class FloodLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint32_t kBurst = 5;
  static constexpr Clock::duration kRefill = std::chrono::seconds(12);

  FloodLimitedLog(std::function<Clock::time_point()> now, std::function<void(std::string_view)> write,
                  std::function<std::string(std::uint64_t held_back)> count_line);

  ~FloodLimitedLog();
  FloodLimitedLog(const FloodLimitedLog&) = delete;
  FloodLimitedLog& operator=(const FloodLimitedLog&) = delete;

  // Writes `line`, or counts it when too many came lately. Safe from any thread.
  void log(std::string_view line);
  // Writes the count of the lines held back since the last line that went through, if any.
  void write_held_back();

 private:
  std::function<Clock::time_point()> now_;
  std::function<void(std::string_view)> write_;
  std::function<std::string(std::uint64_t)> count_line_;
  std::mutex mutex_;
  std::uint32_t tokens_ = kBurst;
  std::optional<Clock::time_point> refilled_;  // when the last token was added
  std::uint64_t held_back_ = 0;
};

// Writes the held-back count of every FloodLimitedLog that has one; the service's stop calls it
// before the process ends.
void write_held_back_log_counts();

}  // namespace qv::helper
