// A scripted stand-in of the native REST client for the clock-out attempt and the watchdog:
// each call takes the next scripted answer (or a default), may run a side effect first (input
// arriving, a new clock-in, ...), and is recorded by name in order.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "guard/api_client.h"

namespace qv::desktop::testing {

class FakeGuardApi : public GuardApi {
 public:
  std::deque<Result<KeepAliveReply>> keep_alives;
  std::deque<Result<RequestAuth>> auths;
  std::deque<Result<std::string>> refreshes;
  std::deque<ClockOutReply> clock_outs;
  std::deque<Status> task_stops;

  // Run at the start of the call of that name ("keep_alive", "current_auth", "refresh",
  // "clock_out", "stop_task"), before the answer is taken.
  std::function<void(const std::string& call)> on_call;

  // Every call, e.g. "keep_alive", "clock_out idle=900 token=t1", "stop_task 42 token=t1".
  std::vector<std::string> calls;

  static RequestAuth auth_with(std::optional<std::string> task = std::nullopt,
                               std::string token = "t1") {
    RequestAuth a;
    a.apiBase = "http://api.test/api/v1";
    a.accessToken = token;
    a.refreshToken = "r1";
    a.tenantId = "tenant-1";
    a.appVersion = "1.0.26";
    a.taskId = std::move(task);
    a.token = std::move(token);
    return a;
  }

  Result<KeepAliveReply> keep_alive() override {
    note("keep_alive", "keep_alive");
    return take(keep_alives, Result<KeepAliveReply>(KeepAliveReply{true, false, 0}));
  }
  Result<RequestAuth> current_auth() override {
    note("current_auth", "current_auth");
    return take(auths, Result<RequestAuth>(auth_with()));
  }
  Result<std::string> refresh_access_token(const RequestAuth&) override {
    note("refresh", "refresh");
    return take(refreshes, Result<std::string>(std::string("t2")));
  }
  ClockOutReply post_clock_out(const RequestAuth&, const std::string& token,
                               std::uint64_t idle) override {
    note("clock_out", "clock_out idle=" + std::to_string(idle) + " token=" + token);
    return take(clock_outs, ClockOutReply{ClockOutReply::Kind::Closed, {}});
  }
  Status stop_running_task(const RequestAuth&, const std::string& token,
                           const std::string& task_id) override {
    note("stop_task", "stop_task " + task_id + " token=" + token);
    return take(task_stops, Status{});
  }

 private:
  void note(const std::string& call, std::string entry) {
    if (on_call) on_call(call);
    calls.push_back(std::move(entry));
  }
  template <class T>
  static T take(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
};

}  // namespace qv::desktop::testing
