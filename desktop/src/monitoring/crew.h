// A few threads for one job: started when the crew is made and joined when it is destroyed, so
// nothing of them outlives the job.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::desktop {

class Crew {
 public:
  explicit Crew(unsigned size);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Calls task(0) .. task(size() - 1) at once, one on each thread of the crew, and returns
  // without waiting for them. The task before must have been waited for.
  void start(std::function<void(unsigned)> task);
  // Returns when every call of the last task started has returned.
  void wait();

 private:
  void serve(unsigned member);

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::function<void(unsigned)> task_;
  std::uint64_t round_ = 0;  // one more for each task started
  unsigned busy_ = 0;        // members not yet done with the task
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qv::desktop
