// The facade's last record: nothing is written after it, a write under way ends before it, and the
// back end is flushed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qv/log.h"

namespace {

using qv::log::Level;

// Keeps every message as it is finished; a message "hold" stays inside log() until let go.
class Recorder : public qv::log::Backend {
 public:
  Recorder() {
    qv::log::reset_for_tests();
    qv::log::set_backend(this);
    qv::log::set_max_level(Level::Info);
  }
  ~Recorder() override { qv::log::reset_for_tests(); }

  bool enabled(Level, std::string_view) const override { return true; }
  void log(const qv::log::Record& r) override {
    std::unique_lock lock(mu_);
    if (r.message == "hold") {
      holding_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !holding_; });
    }
    done_.emplace_back(r.message);
  }
  void flush() override {
    std::lock_guard lock(mu_);
    done_.push_back("(flushed)");
  }

  bool wait_holding() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [this] { return holding_; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  std::vector<std::string> done() {
    std::lock_guard lock(mu_);
    return done_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::vector<std::string> done_;
};

TEST(LogLast, NothingIsWrittenAfterTheLastRecord) {
  Recorder r;
  qv::log::info("app_lib", "before");
  qv::log::last(Level::Info, "app_lib", "the end");
  qv::log::info("app_lib", "after");
  qv::log::error("app_lib", "an error after");
  qv::log::last(Level::Info, "app_lib", "a second end");
  EXPECT_EQ(r.done(), (std::vector<std::string>{"before", "the end", "(flushed)"}));
}

TEST(LogLast, AWriteUnderWayEndsBeforeIt) {
  Recorder r;
  std::thread writer([] { qv::log::info("app_lib", "hold"); });
  ASSERT_TRUE(r.wait_holding());
  std::thread ender([] { qv::log::last(Level::Info, "app_lib", "the end"); });
  // Time for the last record to be written, were it not waiting for the write under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  r.let_go();
  writer.join();
  ender.join();
  EXPECT_EQ(r.done(), (std::vector<std::string>{"hold", "the end", "(flushed)"}));
}

}  // namespace
