#include "log_limit.h"

namespace qv::helper {

FloodLimitedLog::FloodLimitedLog(std::function<Clock::time_point()> now,
                                 std::function<void(std::string_view)> write,
                                 std::function<std::string(std::uint64_t)> count_line)
    : now_(std::move(now)), write_(std::move(write)), count_line_(std::move(count_line)) {}

void FloodLimitedLog::log(std::string_view line) {
  std::string count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = now_();
    if (!refilled_ || now < *refilled_) refilled_ = now;
    const auto earned = static_cast<std::uint64_t>((now - *refilled_) / kRefill);
    if (earned > 0) {
      if (tokens_ + earned >= kBurst) {
        tokens_ = kBurst;
        refilled_ = now;  // a full bucket saves nothing up
      } else {
        tokens_ += static_cast<std::uint32_t>(earned);
        *refilled_ += kRefill * static_cast<Clock::rep>(earned);
      }
    }
    if (tokens_ == 0) {
      ++held_back_;
      return;
    }
    --tokens_;
    if (held_back_ > 0) count = count_line_(held_back_);
    held_back_ = 0;
  }
  // Written outside the lock: the log opens its file for each line.
  if (!count.empty()) write_(count);
  write_(line);
}

}  // namespace qv::helper
