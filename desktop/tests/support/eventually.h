// Waiting in tests for work another thread or process does: polls a condition until it holds
// or a generous limit (20 s) has passed. Tests assert on the outcome, never on the time taken.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::desktop::testing {

inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace qv::desktop::testing
