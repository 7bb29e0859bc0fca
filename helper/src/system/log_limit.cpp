#include "log_limit.h"

#include <algorithm>
#include <vector>

namespace qv::helper {

namespace {

// Every limited log of the process, for the counts written at stop.
struct Registry {
  std::mutex mutex;
  std::vector<FloodLimitedLog*> logs;
};
Registry& registry() {
  static Registry* r = new Registry();  // outlives the static logs that unregister from it
  return *r;
}

}  // namespace

FloodLimitedLog::FloodLimitedLog(std::function<Clock::time_point()> now,
                                 std::function<void(std::string_view)> write,
                                 std::function<std::string(std::uint64_t)> count_line)
    : now_(std::move(now)), write_(std::move(write)), count_line_(std::move(count_line)) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().logs.push_back(this);
}

FloodLimitedLog::~FloodLimitedLog() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  auto& logs = registry().logs;
  logs.erase(std::remove(logs.begin(), logs.end(), this), logs.end());
}

void FloodLimitedLog::write_held_back() {
  std::string count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_back_ == 0) return;
    count = count_line_(held_back_);
    held_back_ = 0;
  }
  write_(count);
}

void write_held_back_log_counts() {
  std::lock_guard<std::mutex> lock(registry().mutex);
  for (FloodLimitedLog* log : registry().logs) log->write_held_back();
}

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
