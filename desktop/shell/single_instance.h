// The single-instance guard on Linux: a lock file and a socket in $XDG_RUNTIME_DIR, both named
// after the application identifier. The first launch holds the lock and listens; a later launch
// finds the lock taken, sends its arguments and working directory over the socket and ends; while
// nobody listens there yet it keeps trying for about two seconds.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qv::shell {

class SingleInstanceGuard {
 public:
  enum class Outcome {
    First,       // this process holds the guard
    HandedOver,  // another instance runs and was told; this launch ends
    Unguarded,   // the lock is held but nobody answered in time: run as an ordinary instance
  };
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  SingleInstanceGuard(std::string runtime_dir, std::string identifier);
  ~SingleInstanceGuard();

  Outcome acquire(const std::vector<std::string>& args, const std::string& cwd);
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
  bool take_lock();
  void listen();
  std::optional<bool> send_to_running(const std::string& message);
  static int on_ready(int fd, unsigned condition, void* self);
};

}  // namespace qv::shell
