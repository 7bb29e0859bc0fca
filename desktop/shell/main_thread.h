// The shell's main thread as the other threads see it: work posted to its event loop, window
// actions handed over and not waited for, and queries that wait for the main thread's answer.
// Each back end gives it the one platform call that queues work onto its loop (GLib's idle
// source, a posted window message) and tells it when the loop has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "qv/result.h"

namespace qv::shell {

class MainThread {
 public:
  // Queues `task` onto the event loop; called from any thread, never runs the task itself.
  using Enqueue = std::function<void(std::function<void()> task)>;

  // The calling thread becomes the main thread.
  explicit MainThread(Enqueue enqueue)
      : enqueue_(std::move(enqueue)), id_(std::this_thread::get_id()) {}

  bool on_main_thread() const { return std::this_thread::get_id() == id_; }
  bool alive() const { return alive_.load(); }
  // The loop has ended: queries made from now on fail, and no query waits for it any longer.
  void stop() { alive_ = false; }

  // Runs `task` on the main thread: at once when called there, else through the loop.
  void post(std::function<void()> task) {
    if (on_main_thread()) return task();
    enqueue_(std::move(task));
  }

  // A window action: carried out at once on the main thread (its outcome returned); from another
  // thread handed to the loop and not waited for, so a main thread busy with a modal dialog never
  // holds the caller. Fails at once only when the loop no longer runs.
  Status action(std::function<Status()> fn) {
    if (on_main_thread()) return fn();
    if (!alive()) return err("the event loop no longer runs");
    enqueue_([fn = std::move(fn)] { (void)fn(); });
    return {};
  }

  // A query: its answer, waited for when asked from another thread. Fails when the loop ends
  // before answering.
  template <class T>
  Result<T> query(std::function<Result<T>()> fn) {
    if (on_main_thread()) return fn();
    if (!alive()) return err("the event loop no longer runs");
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    enqueue_([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (!alive()) return err("the event loop no longer runs");
    return future.get();
  }

  // `fn` run on the main thread and waited for (a facility that hands out a platform object).
  Status run_waited(std::function<Status()> fn) {
    auto r = query<bool>([fn = std::move(fn)]() -> Result<bool> {
      if (auto s = fn(); !s) return err(s.error());
      return true;
    });
    if (!r) return err(r.error());
    return {};
  }

 private:
  Enqueue enqueue_;
  std::thread::id id_;
  std::atomic<bool> alive_{true};
};

}  // namespace qv::shell
