// The Linux hook thread's request queue while the thread ends: the health checker and the session
// listener may post a reinstall request at any moment, and none may be written to the queue's
// descriptor once it is closed, nor to the file the process opens next under the same number.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "guard/input_hooks.h"

namespace qv::desktop {
namespace {

TEST(InputHooksQueueLinux, RequestsRacingTheThreadsEndNeverReachAClosedOrReusedDescriptor) {
  constexpr std::uint32_t kThread = 4242;
  constexpr int kEnds = 3000;
  std::atomic<bool> done{false};
  std::atomic<int> posted{0}, refused{0}, bad_descriptor{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i)
    writers.emplace_back([&] {
      while (!done.load()) {
        std::uint32_t e = post_hook_reinstall(kThread);
        if (e == 0) ++posted;
        else if (e == ESRCH) ++refused;
        else if (e == EBADF) ++bad_descriptor;
      }
    });

  int reused = 0, landed_in_reused = 0;
  for (int i = 0; i < kEnds; ++i) {
    // The thread starts: its queue, then its id, as hook_thread_main publishes them.
    int queue = open_hook_queue();
    ASSERT_GE(queue, 0);
    hook_thread_id = kThread;
    for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
    // The thread ends, as hook_thread_main does: the queue closed, then the id cleared.
    close_hook_queue();
    // The next file the process opens takes the same number; no request may land in it.
    int other = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(other, 0);
    for (int spin = 0; spin < 50; ++spin) std::this_thread::yield();
    hook_thread_id = 0;
    std::uint64_t count = 0;
    if (other == queue) {
      ++reused;
      if (::read(other, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) ++landed_in_reused;
    }
    ::close(other);
  }
  done = true;
  for (auto& w : writers) w.join();

  EXPECT_GT(posted.load(), 0);
  EXPECT_GT(refused.load(), 0);
  EXPECT_GT(reused, 0);  // the number was taken again: the check below had its chance
  EXPECT_EQ(landed_in_reused, 0) << "requests written to the file that reused the queue's number";
  EXPECT_EQ(bad_descriptor.load(), 0) << "requests written to the closed queue";
}

}  // namespace
}  // namespace qv::desktop
