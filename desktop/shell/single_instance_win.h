// The single-instance guard on Win32: a named mutex and a hidden window, both named after the
// application identifier. The window lives on a thread of its own, so a later launch is answered
// while the main thread waits in an elevation prompt or for another program.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "handover.h"

namespace qv::shell::win {

class SingleInstance {
 public:
  enum class Outcome {
    First,       // this process holds the mutex and the window
    HandedOver,  // the running instance took the record: this launch ends
    Unreached,   // a live instance holds the mutex but did not take the record (handover_error
                 // says why): this launch ends all the same, never running beside it
  };
  // The points between the guard's steps: at start the window is made and the mutex not yet
  // taken; at release the mutex is closed and the window not yet gone; in a later launch, the
  // mutex was found taken and the record is not yet sent.
  enum class Step { Starting, Releasing, Sending };
  using StepHook = std::function<void(Step)>;
  using Handler = HandoverInbox::Handler;

  // `between_steps` (for tests) runs at each of the points.
  explicit SingleInstance(std::string identifier, StepHook between_steps = {})
      : identifier_(std::move(identifier)), between_steps_(std::move(between_steps)) {}
  ~SingleInstance() { release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // A later launch keeps trying while the running instance is going (it answers so) or while no
  // window of the mutex's holder takes records, until it takes the mutex itself, hands over to
  // the next holder, or the wait ends.
  Outcome acquire(const Handover& handover);
  // After an acquire that did not hand over: why the running instance could not be told.
  const std::string& handover_error() const { return handover_error_; }
  // The records of later launches go to `handler` on the guard's window thread, those that came
  // before this call first; the handler passes them on to the main thread.
  void serve(Handler handler) { inbox_.serve(std::move(handler)); }
  // This process is going (it restarts or ends): from the return on, its window takes no record
  // and answers a later launch that it is going, so that the launch waits for the mutex to come
  // free instead of being told by a process whose loop will not run it.
  void stop_taking();
  // Stops taking records, closes the mutex and then destroys the window (and ends its thread),
  // so that the next launch becomes the first.
  void release();

 private:
  // What this process's window answers for: whether it holds the mutex.
  enum class Role { Undecided, Holder, Other, Going };
  enum class Reach { Taken, Refused, Going, Nobody };

  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT take(const COPYDATASTRUCT& data);
  HWND make_window(const std::wstring& name);
  void destroy_window();
  bool take_mutex(const std::wstring& name);
  Reach send_to_running(const std::wstring& name, const std::string& record);
  void set_role(Role role);
  void step(Step s) {
    if (between_steps_) between_steps_(s);
  }

  std::string identifier_;
  StepHook between_steps_;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::thread window_thread_;
  // Decided right after each ask for the mutex; a record that reaches the window before waits
  // for the decision. Going is final. The lock is held while a record is taken, so that once
  // stop_taking returns no record is taken any more.
  std::mutex role_mutex_;
  std::condition_variable role_decided_;
  Role role_ = Role::Undecided;
  std::string handover_error_;
  HandoverInbox inbox_;
};

}  // namespace qv::shell::win
