// A main loop a test turns by hand, for the shell's MainThread: work posted from other threads
// waits in a queue until the test drains it on the thread that made the loop.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "main_thread.h"

namespace qv::desktop::testing {

struct ManualLoop {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  shell::MainThread main{[this](std::function<void()> task) {
    std::lock_guard lock(mu);
    queue.push_back(std::move(task));
  }};

  std::size_t pending() {
    std::lock_guard lock(mu);
    return queue.size();
  }
  void drain() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mu);
        if (queue.empty()) return;
        task = std::move(queue.front());
        queue.pop_front();
      }
      task();
    }
  }
  // Turns the loop until `done` holds (work from other threads arrives meanwhile).
  template <class Done>
  bool turn_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

}  // namespace qv::desktop::testing
