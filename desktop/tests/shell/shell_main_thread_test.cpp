// The shell's pieces that need no window or web engine: window requests made from another
// thread (actions handed over, queries waited for), what every web view of a window must have
// (run again with a web view built in place of a closed one), the second launch's hand-over record and the
// running instance's inbox for it, the start-at-login command line and the window's size limits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_config.h"
#include "autostart.h"
#include "guard/auto_clockout.h"
#include "handover.h"
#include "main_thread.h"
#include "shell.h"
#include "shell_handle.h"
#include "support/manual_loop.h"
#include "window_geometry.h"

namespace {

using namespace qv::shell;

using Loop = qv::desktop::testing::ManualLoop;

struct Platform final : ShellPlatform {
  std::vector<std::string> calls;
  bool exists = true, minimized = true;
  bool window_exists(std::string_view) override { return exists; }
  void window_unminimize() override { calls.push_back("unminimize"); }
  void window_show() override { calls.push_back("show"); }
  void window_set_focus() override { calls.push_back("focus"); }
  void window_center() override { calls.push_back("center"); }
  void window_request_attention(qv::desktop::Attention) override { calls.push_back("attention"); }
  bool window_is_minimized() override { return minimized; }
  bool window_is_visible() override { return true; }
  void run_page_script(const std::string& s) override { calls.push_back(s.empty() ? "" : "script"); }
  void* view = nullptr;  // the window's web view
  void* platform_webview(std::string_view) override { return view; }
  void quit(int) override { calls.push_back("quit"); }
  void end_for_system(const qv::desktop::SystemEnd&, std::function<void()>) override { calls.push_back("end"); }
  [[noreturn]] void restart_now() override { std::abort(); }
};

TEST(ShellMainThread, ActionsFromAnotherThreadAreHandedOverAndOnlyQueriesWait) {
  using Request = std::function<bool(ShellHandle&)>;  // true: the request succeeded
  struct Case {
    const char* name;
    Request request;
    bool waits;
    const char* call;  // what reaches the window once the loop turns
  } cases[] = {
      {"unminimize", [](ShellHandle& h) { return h.window_unminimize("main").ok(); }, false, "unminimize"},
      {"show", [](ShellHandle& h) { return h.window_show("main").ok(); }, false, "show"},
      {"set focus", [](ShellHandle& h) { return h.window_set_focus("main").ok(); }, false, "focus"},
      {"centre", [](ShellHandle& h) { return h.window_center("main").ok(); }, false, "center"},
      {"attention",
       [](ShellHandle& h) { return h.window_request_attention("main", qv::desktop::Attention::Critical).ok(); },
       false, "attention"},
      {"emit", [](ShellHandle& h) { return h.try_emit("system://locked", nullptr).ok(); }, false, "script"},
      {"end for the system",
       [](ShellHandle& h) {
         h.end_for_system({qv::desktop::SystemEndKind::Shutdown}, {});
         return true;
       },
       false, "end"},
      {"is minimised", [](ShellHandle& h) { return h.window_is_minimized("main").ok(); }, true, nullptr},
      {"is visible", [](ShellHandle& h) { return h.window_is_visible("main").ok(); }, true, nullptr},
  };
  for (const auto& c : cases) {
    Loop loop;
    Platform platform;
    ShellHandle handle(loop.main, platform, std::nullopt);
    std::atomic<bool> returned{false}, ok{false};
    // The main thread is busy (an elevation prompt, say): nothing drains the loop yet.
    std::thread caller([&] {
      ok = c.request(handle);
      returned = true;
    });
    if (c.waits) {
      while (loop.pending() == 0) std::this_thread::yield();
      EXPECT_FALSE(returned) << c.name << " answered before the main thread did";
      loop.drain();
      caller.join();
      EXPECT_TRUE(ok) << c.name;
      EXPECT_TRUE(platform.calls.empty()) << c.name;
    } else {
      caller.join();  // returns while the main thread is still busy
      EXPECT_TRUE(ok) << c.name;
      EXPECT_TRUE(platform.calls.empty()) << c.name << " ran off the main thread";
      loop.drain();
      ASSERT_EQ(platform.calls.size(), 1u) << c.name;
      EXPECT_EQ(platform.calls[0], c.call) << c.name;
    }
  }
}

// The watchdog raises the window from its own thread while the main thread may sit in an elevation
// prompt with no time limit: the raise returns at once, and the window comes forward once the
// main thread is free again.
TEST(ShellMainThread, TheWatchdogsRaiseReturnsWhileTheMainThreadIsBusy) {
  Loop loop;
  Platform platform;
  ShellHandle handle(loop.main, platform, std::nullopt);
  std::thread([&] { qv::desktop::raise_main_window(handle); }).join();
  EXPECT_TRUE(platform.calls.empty());
  loop.drain();
  EXPECT_EQ(platform.calls, (std::vector<std::string>{"unminimize", "show", "focus", "attention"}));
}

// A web view built again in the window's place (after the web engine's browser process closed
// the first) gets what every web view of the window must have, as the first got it; what was
// done once, what failed and what was kept for another window are not run with it.
TEST(ShellMainThread, WhatEveryWebViewMustHaveRunsAgainWithANewOne) {
  Loop loop;
  Platform platform;
  auto handle = std::make_shared<ShellHandle>(loop.main, platform, std::nullopt);
  int first = 1, second = 2;
  std::vector<std::string> seen;
  auto note = [&](std::string what) {
    return [&, what](void* view) { seen.push_back(what + (view == &first ? " on the first" : " on the second")); };
  };
  platform.view = &first;
  ASSERT_TRUE(with_each_platform_webview(handle, "main", note("handler")).ok());
  ASSERT_TRUE(with_platform_webview(handle, "main", note("once")).ok());
  ASSERT_TRUE(with_each_platform_webview(handle, "other", note("another window's")).ok());
  platform.view = nullptr;
  EXPECT_FALSE(with_each_platform_webview(handle, "main", note("refused")).ok());

  platform.view = &second;
  handle->webview_replaced("main");
  EXPECT_EQ(seen, (std::vector<std::string>{"handler on the first", "once on the first", "another window's on the first",
                                            "handler on the second"}));
  platform.view = nullptr;  // the new one is not there yet: nothing runs
  handle->webview_replaced("main");
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ShellMainThread, RequestsAfterTheLoopEndedFailAndAWaitingQueryIsReleased) {
  Loop loop;
  Platform platform;
  ShellHandle handle(loop.main, platform, std::nullopt);
  std::thread waiting([&] { EXPECT_FALSE(handle.window_is_minimized("main").ok()); });
  while (loop.pending() == 0) std::this_thread::yield();
  loop.main.stop();  // the loop ends without answering
  waiting.join();
  std::thread([&] {
    EXPECT_FALSE(handle.window_show("main").ok());
    EXPECT_FALSE(handle.try_emit("system://locked", nullptr).ok());
  }).join();
  // On the main thread a request runs at once and reports a missing window.
  platform.exists = false;
  EXPECT_FALSE(handle.window_show("main").ok());
  EXPECT_FALSE(handle.window_is_visible("main").ok());
}

TEST(ShellHandover, RecordRoundTripsAndRejectsWhatIsNotOne) {
  struct Case {
    std::string record;
    std::optional<Handover> expected;
  } cases[] = {
      {encode_handover({{"C:\\Program Files\\Qorva HR\\qorva-desktop.exe", "--x", "é \"q\""}, "C:\\Users\\e"}),
       Handover{{"C:\\Program Files\\Qorva HR\\qorva-desktop.exe", "--x", "é \"q\""}, "C:\\Users\\e"}},
      {encode_handover({{}, ""}), Handover{{}, ""}},
      // Only the first line counts; arguments that are not texts are dropped.
      {"{\"args\":[\"a\",1,null,\"b\"],\"cwd\":\"/w\"}\ngarbage", Handover{{"a", "b"}, "/w"}},
      {"{\"cwd\":7}", Handover{{}, ""}},
      {"not json", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{\"args\":[\"" + std::string(kMaxHandover, 'a') + "\"]}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decode_handover(c.record);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.record.substr(0, 60);
    if (!got) continue;
    EXPECT_EQ(got->args, c.expected->args);
    EXPECT_EQ(got->cwd, c.expected->cwd);
  }
}

// Records reach the inbox on the guard's thread while the shell may not yet take work: each
// arrives at the handler exactly once, in the order it came, whether it came before or after
// the handler was set.
TEST(ShellHandover, InboxPassesEachRecordOnOnceInOrderAcrossServe) {
  std::vector<std::string> got;
  HandoverInbox inbox;
  inbox.deliver({{}, "early-1"});
  inbox.deliver({{}, "early-2"});
  EXPECT_TRUE(got.empty());
  inbox.serve([&](Handover h) { got.push_back(h.cwd); });
  inbox.deliver({{"a"}, "late"});
  EXPECT_EQ(got, (std::vector<std::string>{"early-1", "early-2", "late"}));

  // Launches from several threads while the shell serves in the middle of them.
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<int>> seen(kThreads);
  HandoverInbox racing;
  std::atomic<int> started{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      started.fetch_add(1);
      for (int i = 0; i < kEach; ++i) racing.deliver({{std::to_string(t)}, std::to_string(i)});
    });
  while (started.load() < kThreads) std::this_thread::yield();
  racing.serve([&](Handover h) { seen[std::stoi(h.args.at(0))].push_back(std::stoi(h.cwd)); });
  for (auto& s : senders) s.join();
  std::vector<int> all(kEach);
  for (int i = 0; i < kEach; ++i) all[i] = i;
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], all) << "sender " << t;
}

TEST(ShellAutostart, RunKeyCommandQuotesTheProgramAndItsArguments) {
  struct Case {
    std::string exe;
    std::vector<std::string> args;
    std::optional<std::string> expected;
  } cases[] = {
      {"C:\\Program Files\\Qorva HR\\qorva-desktop.exe", {}, "\"C:\\Program Files\\Qorva HR\\qorva-desktop.exe\""},
      {"C:\\q.exe", {"--minimized", "a b", "", "say \"hi\"", "dir\\", "d\\ir x\\"},
       "\"C:\\q.exe\" --minimized \"a b\" \"\" \"say \\\"hi\\\"\" dir\\ \"d\\ir x\\\\\""},
      {"", {}, std::nullopt},
      {"C:\\a\"b.exe", {}, std::nullopt},
      {"C:\\q.exe", {std::string("a\0b", 3)}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = run_key_command(c.exe, c.args);
    ASSERT_EQ(got.ok(), c.expected.has_value()) << c.exe;
    if (got) EXPECT_EQ(*got, *c.expected);
  }
}

TEST(ShellWindowGeometry, LimitsAndSizesFollowTheScaleAndTheFrame) {
  auto window = qv::config::build_app_config().window;  // 420 × 700, min 220 × 80, max width 520
  struct Case {
    double scale;
    FrameInsets frame;
    OuterSize full, min;
    int max_width;
  } cases[] = {
      {1.0, {}, {420, 700}, {220, 80}, 520},
      {1.0, {8, 31, 8, 8}, {436, 739}, {236, 119}, 536},
      {1.5, {11, 45, 11, 11}, {652, 1106}, {352, 176}, 802},
      {2.0, {0, 0, 0, 0}, {840, 1400}, {440, 160}, 1040},
      {1.25, {}, {525, 875}, {275, 100}, 650},
  };
  for (const auto& c : cases) {
    auto full = outer_size(window.width, window.height, c.scale, c.frame);
    EXPECT_EQ(full.width, c.full.width) << c.scale;
    EXPECT_EQ(full.height, c.full.height) << c.scale;
    auto limits = track_limits(window, c.scale, c.frame);
    EXPECT_EQ(limits.min.width, c.min.width) << c.scale;
    EXPECT_EQ(limits.min.height, c.min.height) << c.scale;
    ASSERT_TRUE(limits.max_width.has_value());
    EXPECT_EQ(*limits.max_width, c.max_width) << c.scale;
    EXPECT_FALSE(limits.max_height.has_value());
  }
}

}  // namespace
