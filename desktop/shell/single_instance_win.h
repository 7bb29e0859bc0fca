// The single-instance guard on Win32: a named mutex and a hidden window, both named after the
// application identifier. The window lives on a thread of its own, so a later launch is answered
// while the main thread waits in an elevation prompt or for another program.
#pragma once

#include <windows.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "handover.h"

namespace qv::shell::win {

class SingleInstance {
 public:
  enum class Outcome {
    First,       // this process holds the mutex and the window
    HandedOver,  // another instance's window was found and sent the record: this launch ends
    Unguarded,   // the mutex is taken but no window is there: run as an ordinary instance
  };
  // The points between the guard's two steps: at start the window is made and the mutex not yet
  // taken; at release the mutex is closed and the window not yet gone.
  enum class Step { Starting, Releasing };
  using StepHook = std::function<void(Step)>;
  using Handler = HandoverInbox::Handler;

  // `between_steps` (for tests) runs at each of the two points.
  explicit SingleInstance(std::string identifier, StepHook between_steps = {})
      : identifier_(std::move(identifier)), between_steps_(std::move(between_steps)) {}
  ~SingleInstance() { release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome acquire(const Handover& handover);
  // After an acquire that handed over: empty when the running instance took the record, else why
  // it could not be told (the window was found all the same, so this launch still ends).
  const std::string& handover_error() const { return handover_error_; }
  // The records of later launches go to `handler` on the guard's window thread, those that came
  // before this call first; the handler passes them on to the main thread.
  void serve(Handler handler) { inbox_.serve(std::move(handler)); }
  // Closes the mutex and then destroys the window (and ends its thread), so that the next launch
  // becomes the first.
  void release();

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND make_window(const std::wstring& name);
  void destroy_window();
  bool send_to_running(const std::wstring& name, const Handover& handover);
  void step(Step s) {
    if (between_steps_) between_steps_(s);
  }

  std::string identifier_;
  StepHook between_steps_;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::thread window_thread_;
  // Whether this process holds the mutex: decided once, right after the mutex is asked for. The
  // window answers a record only as the holder's, and waits for the decision when it comes first.
  std::promise<bool> owner_decided_;
  std::shared_future<bool> owner_ = owner_decided_.get_future().share();
  bool decided_ = false;
  std::string handover_error_;
  HandoverInbox inbox_;
};

}  // namespace qv::shell::win
