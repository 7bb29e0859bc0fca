// The single-instance guard on Win32: a named mutex and a hidden window, both named after the
// application identifier. The window lives on a thread of its own, so a later launch is answered
// while the main thread waits in an elevation prompt or for another program.
#pragma once

#include <windows.h>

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
  using Handler = HandoverInbox::Handler;

  explicit SingleInstance(std::string identifier) : identifier_(std::move(identifier)) {}
  ~SingleInstance() { release(); }
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Outcome acquire(const Handover& handover);
  // The records of later launches go to `handler` on the guard's window thread, those that came
  // before this call first; the handler passes them on to the main thread.
  void serve(Handler handler) { inbox_.serve(std::move(handler)); }
  // Destroys the window (and ends its thread) and closes the mutex, so that the next launch
  // becomes the first.
  void release();

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  std::string identifier_;
  HANDLE mutex_ = nullptr;
  HWND window_ = nullptr;
  std::thread window_thread_;
  HandoverInbox inbox_;
};

}  // namespace qv::shell::win
