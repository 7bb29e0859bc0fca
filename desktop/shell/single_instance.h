// The single-instance guard on Linux: a lock file and a socket in $XDG_RUNTIME_DIR, both named
// after the application identifier. The first launch holds the lock and listens; a later launch
// finds the lock taken, sends its arguments and working directory over the socket and ends. A
// held lock is a live copy: while nobody listens there yet, or its queue of launches is full, the
// later launch keeps trying for about two seconds, and then ends saying why; it becomes the one
// instance only when the lock comes free.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qv::shell {

class SingleInstanceGuard {
 public:
  enum class Outcome {
    First,       // this process holds the guard
    HandedOver,  // another instance runs and was told; this launch ends
    Unreached,   // another instance holds the lock but could not be told within the wait
                 // (handover_error says why): this launch ends all the same
  };
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  SingleInstanceGuard(std::string runtime_dir, std::string identifier);
  ~SingleInstanceGuard();

  Outcome acquire(const std::vector<std::string>& args, const std::string& cwd);
  // After an acquire that did not hand over: why the running copy could not be told.
  const std::string& handover_error() const { return handover_error_; }
  // Listening side (main loop): the handler runs for each later launch.
  void serve(Handler handler);
  // Lets the next launch become the first: closes the socket and the lock.
  void release();

  const std::string& socket_path() const { return socket_path_; }

 private:
  std::string lock_path_, socket_path_;
  int lock_fd_ = -1, listen_fd_ = -1;
  unsigned watch_ = 0;
  Handler handler_;
  std::string handover_error_;
  enum class Sent { Yes, NotYet, Failed };
  bool take_lock();
  void listen();
  Sent send_to_running(const std::string& message, std::chrono::steady_clock::time_point deadline);
  static int on_ready(int fd, unsigned condition, void* self);
};

}  // namespace qv::shell
