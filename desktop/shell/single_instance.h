// The single-instance guard on Linux: a lock file and a socket in $XDG_RUNTIME_DIR, both named
// after the application identifier. The first launch holds the lock and listens; a later launch
// finds the lock taken, sends its arguments and working directory over the socket, and ends once
// the running copy answers that it took them. A lock held by another process is a live copy:
// while nobody listens there yet, or its queue of launches is full, the later launch keeps trying
// for about two seconds, and then ends saying why; it becomes the one instance only when the lock
// comes free. A running copy that is going (its ending has begun, or its loop ends) takes no
// record and answers so: the launch then keeps trying for a few seconds more, past the ending's
// limit, until it takes the lock itself.
//
// A lock that cannot be opened or taken for any other reason (the runtime folder gone, or another
// account's, or a lock file left there by another account) is no sign of a running copy: the
// launch then guards itself with a lock and a socket in a folder of the account's own under its
// cache folder, and when that cannot be used either it runs without a guard. Each such step
// leaves a line for the log. Once that folder exists every launch takes its lock as well, so a
// launch that can use the runtime folder again still finds a copy that guards itself there.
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
    Unreached,   // another instance holds the lock but could not be told within the wait,
                 // or refused the record (handover_error says why): this launch ends all the same
    Unguarded,   // no lock could be used (notes say why): this process runs without the guard
  };
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The guard's own folder is `cache_dir`/`identifier`/instance.
  SingleInstanceGuard(std::string runtime_dir, std::string cache_dir, std::string identifier);
  ~SingleInstanceGuard();

  Outcome acquire(const std::vector<std::string>& args, const std::string& cwd);
  // After an acquire that did not hand over: why the running copy could not be told.
  const std::string& handover_error() const { return handover_error_; }
  // Why the guard left the runtime folder, or runs without a lock: lines for the program's log,
  // which is opened only after the guard has decided.
  const std::vector<std::string>& notes() const { return notes_; }
  // Listening side (main loop): the handler runs for each later launch.
  void serve(Handler handler);
  // This process is going (it ends): from the return on it takes no later launch's record and
  // answers that it is going, so that the launch waits for the lock to come free instead of
  // being told by a copy whose loop will not run it.
  void stop_taking() { going_ = true; }
  // Lets the next launch become the first: closes the sockets and the locks.
  void release();

  // The runtime folder's socket.
  const std::string& socket_path() const { return places_[0].socket_path; }

 private:
  // Where a lock and the socket beside it are: the runtime folder, then the guard's own folder.
  struct Place {
    std::string lock_path, socket_path;
    int lock_fd = -1, listen_fd = -1;
    unsigned watch = 0;
  };
  enum class Lock { Taken, Held, Unusable };
  enum class Sent { Yes, NotYet, Going, Failed };

  Lock take_lock(Place& place, std::string& why);
  bool open_own_dir(bool create, std::string& why);
  void listen(Place& place);
  Sent send_to_running(const Place& place, const std::string& message,
                       std::chrono::steady_clock::time_point deadline);
  static int on_ready(int fd, unsigned condition, void* self);

  std::string own_dir_;
  Place places_[2];
  Handler handler_;
  bool going_ = false;
  // How long this launch keeps trying: longer once the running copy answered that it is going.
  std::chrono::steady_clock::duration wait_{};
  std::string handover_error_;
  std::vector<std::string> notes_;
};

}  // namespace qv::shell
