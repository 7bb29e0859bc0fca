// A headless application handle for tests: records window requests and emitted events, runs
// posted work at once, and answers the window queries as configured.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.h"

namespace qv::desktop::testing {

// Thrown by FakeApp::restart and FakeApp::exit so a test can see that the process would end.
struct FakeAppEnded {
  bool restart;
  int code;
};

class FakeApp : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    OrderedJson payload;
  };

  // Configuration (set before use).
  bool has_main = true;
  Result<bool> minimized = false;
  Result<bool> visible = true;
  Status request_status;  // the answer of every action request
  Status emit_status;     // the answer of try_emit
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> log_dir;

  void post(std::function<void()> task) override { task(); }

  void emit(std::string_view event, const OrderedJson& payload) override {
    (void)try_emit(event, payload);
  }
  Status try_emit(std::string_view event, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    if (!emit_status.ok()) return emit_status;
    events_.push_back({std::string(event), payload});
    return {};
  }

  bool has_window(std::string_view label) override {
    note("has_window", label);
    return has_main && label == kMainWindow;
  }
  Status window_unminimize(std::string_view label) override { return act("unminimize", label); }
  Status window_show(std::string_view label) override { return act("show", label); }
  Status window_set_focus(std::string_view label) override { return act("set_focus", label); }
  Status window_center(std::string_view label) override { return act("center", label); }
  Status window_request_attention(std::string_view label, Attention kind) override {
    return act(kind == Attention::Critical ? "attention_critical" : "attention_informational",
               label);
  }
  Result<bool> window_is_minimized(std::string_view label) override {
    note("is_minimized", label);
    if (!has_window_quiet(label)) return err("window not found");
    return minimized;
  }
  Result<bool> window_is_visible(std::string_view label) override {
    note("is_visible", label);
    if (!has_window_quiet(label)) return err("window not found");
    return visible;
  }

  std::optional<std::filesystem::path> app_local_data_dir() override { return data_dir; }
  std::optional<std::filesystem::path> app_log_dir() override { return log_dir; }

  void exit(int code) override {
    note("exit", std::to_string(code));
    throw FakeAppEnded{false, code};
  }
  [[noreturn]] void restart() override {
    note("restart", "");
    throw FakeAppEnded{true, 0};
  }
  // The system's end, noted as "end_for_system <reason>"; what it holds back is let go when the
  // test says the way out is over (release_system_end).
  void end_for_system(SystemEnd why, std::function<void()> released) override {
    note("end_for_system", why.kind == SystemEndKind::Shutdown     ? "shutdown"
                           : why.kind == SystemEndKind::SessionEnd ? "session-end"
                                                                   : "signal " + std::to_string(why.signal));
    std::lock_guard lock(mu_);
    if (released) released_.push_back(std::move(released));
  }
  void release_system_end() {
    std::vector<std::function<void()>> list;
    {
      std::lock_guard lock(mu_);
      list.swap(released_);
    }
    for (auto& fn : list) fn();
  }

  // Every call so far, as "request label" (queries and has_window included), in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Only the window requests that change something (unminimize, show, ...), in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls_)
      if (c.rfind("has_window", 0) != 0 && c.rfind("is_", 0) != 0) out.push_back(c);
    return out;
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
    events_.clear();
  }

 private:
  std::vector<std::function<void()>> released_;
  bool has_window_quiet(std::string_view label) const { return has_main && label == kMainWindow; }
  void note(std::string_view what, std::string_view label) {
    std::lock_guard lock(mu_);
    calls_.push_back(label.empty() ? std::string(what)
                                   : std::string(what) + " " + std::string(label));
  }
  Status act(std::string_view what, std::string_view label) {
    note(what, label);
    if (!has_window_quiet(label)) return err("window not found");
    return request_status;
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<Emitted> events_;
};

}  // namespace qv::desktop::testing
