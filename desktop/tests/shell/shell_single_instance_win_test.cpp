// The Win32 single-instance guard, first and later launch in one process: the running guard's
// window answers from its own thread, so a later launch hands over while the thread that made the
// guard waits (as the main thread does in an elevation prompt); a launch that finds the mutex
// taken never runs as a second instance: the holder refuses a record longer than it reads, or
// does not answer, and the launch ends saying why; a released guard (restart) lets the next
// launch be the first; a launch between the guard's steps, at start or at release, or while the
// holder is going, reaches the next holder or becomes it.
#include <windows.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "single_instance_win.h"

namespace {

using qv::shell::Handover;
using qv::shell::win::SingleInstance;
using Outcome = SingleInstance::Outcome;
using Step = SingleInstance::Step;

// An identifier of this test run's own, so that no other guard on the desktop answers.
std::string fresh_identifier(const std::string& what) {
  return "qv-test-guard-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

struct Received {
  std::mutex mutex;
  std::vector<Handover> records;
  void add(Handover h) {
    std::lock_guard lock(mutex);
    records.push_back(std::move(h));
  }
  std::vector<Handover> copy() {
    std::lock_guard lock(mutex);
    return records;
  }
};

TEST(ShellSingleInstanceWin, LaterLaunchHandsOverWhileTheRunningMainThreadWaits) {
  const std::string id = fresh_identifier("held");
  Received received;
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::promise<Outcome> first_outcome;
  // The running instance's main thread: makes the guard, then waits without taking messages,
  // as run_program's wait for the elevation prompt does.
  std::thread running([&] {
    SingleInstance first(id);
    first_outcome.set_value(first.acquire({{"first.exe"}, "C:\\first"}));
    first.serve([&](Handover h) { received.add(std::move(h)); });
    SetEvent(held);
    WaitForSingleObject(release, INFINITE);
    first.release();
  });
  bool was_held = WaitForSingleObject(held, 20000) == WAIT_OBJECT_0;
  Outcome later_outcome = Outcome::First;
  std::vector<Handover> records;
  if (was_held) {
    SingleInstance later(id);
    later_outcome = later.acquire({{"later.exe", "--flag"}, "C:\\Users\\e"});
    records = received.copy();  // what the running instance has while its main thread still waits
  }
  SetEvent(release);
  running.join();
  CloseHandle(held);
  CloseHandle(release);

  ASSERT_TRUE(was_held);
  EXPECT_EQ(first_outcome.get_future().get(), Outcome::First);
  EXPECT_EQ(later_outcome, Outcome::HandedOver);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args, (std::vector<std::string>{"later.exe", "--flag"}));
  EXPECT_EQ(records[0].cwd, "C:\\Users\\e");
}

TEST(ShellSingleInstanceWin, OutcomeOfALaterLaunchFollowsWhatTheRunningOneLeft) {
  struct Case {
    const char* name;
    // Leaves the running instance's state for `id`; returns what must stay alive meanwhile.
    std::function<std::shared_ptr<void>(const std::string& id)> running;
    Outcome later;
  } cases[] = {
      {"no instance runs", [](const std::string&) { return std::shared_ptr<void>(); }, Outcome::First},
      {"a running guard", [](const std::string& id) {
         auto guard = std::make_shared<SingleInstance>(id);
         EXPECT_EQ(guard->acquire({{}, ""}), Outcome::First);
         return std::static_pointer_cast<void>(guard);
       }, Outcome::HandedOver},
      // A mutex of that name, but nobody's window: its holder lives all the same, so the launch
      // ends after its wait rather than run beside it.
      {"the mutex alone", [](const std::string& id) {
         std::wstring name(id.begin(), id.end());
         HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
         EXPECT_NE(mutex, nullptr);
         return std::shared_ptr<void>(mutex, [](HANDLE h) { CloseHandle(h); });
       }, Outcome::Unreached},
      // restart_app releases the guard before it starts the new process.
      {"a guard released", [](const std::string& id) {
         auto guard = std::make_shared<SingleInstance>(id);
         EXPECT_EQ(guard->acquire({{}, ""}), Outcome::First);
         guard->release();
         return std::static_pointer_cast<void>(guard);
       }, Outcome::First},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fresh_identifier("case" + std::to_string(n++));
    auto keep = c.running(id);
    SingleInstance later(id);
    EXPECT_EQ(later.acquire({{"later.exe"}, "C:\\"}), c.later) << c.name;
    EXPECT_EQ(later.handover_error().empty(), c.later != Outcome::Unreached) << c.name << ": " << later.handover_error();
  }
}

// The running guard reads records up to kMaxHandover bytes. A longer one (a command line of CJK
// text, well within the system's 32,767 units) is refused: the later launch ends all the same and
// says why, and the running instance goes on taking the next launch's record. A message of the
// guard's kind that holds no record is refused too, never run as an empty hand-over.
TEST(ShellSingleInstanceWin, ARecordTooLongForTheRunningGuardEndsTheLaunchSayingWhy) {
  const std::string cjk = "\xe4\xb8\xad";  // one character, three bytes
  auto record_of = [](const Handover& h) { return qv::shell::encode_handover(h).size(); };
  // An argument that makes the record exactly as long as the guard reads.
  Handover at_limit{{"later.exe", ""}, "C:\\"};
  at_limit.args[1] = std::string(qv::shell::kMaxHandover - record_of(at_limit), 'x');
  struct Case {
    const char* name;
    Handover launch;
    Outcome outcome;
  } cases[] = {
      {"a short command line", {{"C:\\Program Files\\Qorva HR\\qorva-desktop.exe", "--minimized"}, "C:\\Users\\e"},
       Outcome::HandedOver},
      {"a record at the limit", at_limit, Outcome::HandedOver},
      {"one argument of 22,000 CJK characters", {{"later.exe", [&] {
         std::string a;
         for (int i = 0; i < 22000; ++i) a += cjk;
         return a;
       }()}, "C:\\"}, Outcome::Unreached},
  };
  ASSERT_EQ(record_of(at_limit), qv::shell::kMaxHandover);
  const std::string id = fresh_identifier("long");
  SingleInstance first(id);
  ASSERT_EQ(first.acquire({{}, ""}), Outcome::First);
  Received received;
  first.serve([&](Handover h) { received.add(std::move(h)); });
  std::size_t taken = 0;
  for (const auto& c : cases) {
    SingleInstance later(id);
    EXPECT_EQ(later.acquire(c.launch), c.outcome) << c.name;
    if (c.outcome == Outcome::HandedOver) {
      ++taken;
      EXPECT_EQ(later.handover_error(), "") << c.name;
      auto records = received.copy();
      ASSERT_EQ(records.size(), taken) << c.name;
      EXPECT_EQ(records.back().args, c.launch.args) << c.name;
    } else {
      EXPECT_EQ(later.handover_error(), "the running instance refused the record: " +
                                            std::to_string(record_of(c.launch)) + " bytes, longer than the 65536 it takes")
          << c.name;
      EXPECT_EQ(received.copy().size(), taken) << c.name;
    }
  }
  const std::wstring name(id.begin(), id.end());
  HWND holder = FindWindowW(name.c_str(), name.c_str());
  ASSERT_TRUE(holder);
  std::string junk = "not a record\n";
  COPYDATASTRUCT data{0x51564831 /* the guard's tag */, static_cast<DWORD>(junk.size()), junk.data()};
  DWORD_PTR answer = 0;
  ASSERT_TRUE(SendMessageTimeoutW(holder, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                                  &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(qv::shell::HandoverAnswer::Unreadable));
  EXPECT_EQ(received.copy().size(), taken);
}

// A launch that comes before the running instance serves its guard (its event loop not yet
// ready) is kept and handed on once it does.
TEST(ShellSingleInstanceWin, ALaunchBeforeServeIsHandedOnWhenServed) {
  const std::string id = fresh_identifier("early");
  SingleInstance first(id);
  ASSERT_EQ(first.acquire({{}, ""}), Outcome::First);
  {
    SingleInstance later(id);
    ASSERT_EQ(later.acquire({{"early.exe"}, "C:\\early"}), Outcome::HandedOver);
  }
  Received received;
  first.serve([&](Handover h) { received.add(std::move(h)); });
  auto records = received.copy();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].args, (std::vector<std::string>{"early.exe"}));
  EXPECT_EQ(records[0].cwd, "C:\\early");
}

// The running guard is held at one point between its two steps (its window made and its mutex
// not yet taken; its mutex closed and its window not yet gone) while a later launch comes. Either
// one of the two holds the guard and the other hands over to it, or, the running one going away,
// the later one becomes the first: a launch never runs beside another as an ordinary instance.
TEST(ShellSingleInstanceWin, ALaunchBetweenTheGuardsStepsNeverRunsAsASecondInstance) {
  struct Case {
    const char* name;
    Step held_at;
  } cases[] = {{"at start", Step::Starting}, {"at release", Step::Releasing}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fresh_identifier("steps" + std::to_string(n++));
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto hold = [&](Step s) {
      if (s != c.held_at) return;
      SetEvent(held);
      WaitForSingleObject(go, 20000);
    };
    std::promise<Outcome> running_outcome;
    std::thread running([&] {
      SingleInstance first(id, hold);
      running_outcome.set_value(first.acquire({{"first.exe"}, "C:\\first"}));
      first.release();
    });
    bool was_held = WaitForSingleObject(held, 20000) == WAIT_OBJECT_0;
    Received received;
    auto later = std::make_unique<SingleInstance>(id);
    Outcome later_outcome = was_held ? later->acquire({{"later.exe"}, "C:\\later"}) : Outcome::Unreached;
    later->serve([&](Handover h) { received.add(std::move(h)); });
    SetEvent(go);
    running.join();
    Outcome first_outcome = running_outcome.get_future().get();
    CloseHandle(held);
    CloseHandle(go);

    ASSERT_TRUE(was_held) << c.name;
    if (c.held_at == Step::Starting) {
      // The later launch took the mutex first; the held one, going on, hands over to it.
      EXPECT_EQ(later_outcome, Outcome::First) << c.name;
      EXPECT_EQ(first_outcome, Outcome::HandedOver) << c.name;
      auto records = received.copy();
      EXPECT_EQ(records.size(), 1u) << c.name;
      if (!records.empty()) EXPECT_EQ(records[0].args, (std::vector<std::string>{"first.exe"})) << c.name;
    } else {
      EXPECT_EQ(first_outcome, Outcome::First) << c.name;
      EXPECT_EQ(later_outcome, Outcome::First) << c.name;  // the running one has let go
    }
    // Whoever holds the guard now is the one instance: a further launch hands over.
    SingleInstance further(id);
    EXPECT_EQ(further.acquire({{"further.exe"}, "C:\\"}), Outcome::HandedOver) << c.name;
    EXPECT_EQ(further.handover_error(), "") << c.name;
  }
}

// A running instance whose window is there but does not answer (it hangs): the later launch
// still ends, never running beside it, and says why the record did not get through.
TEST(ShellSingleInstanceWin, ALaunchWhoseSendFailsEndsAndSaysSo) {
  const std::string id = fresh_identifier("hung");
  const std::wstring name(id.begin(), id.end());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // A window of the guard's name on a thread that takes no messages. Its class is registered for
  // another module, so that the guard's own class (of this program's module) stays its own.
  std::thread hung([&] {
    WNDCLASSEXW wc{sizeof wc};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(L"kernel32.dll");
    wc.lpszClassName = name.c_str();
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, name.c_str(), name.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                wc.hInstance, nullptr);
    SetEvent(made);
    WaitForSingleObject(release, 30000);
    if (hwnd) DestroyWindow(hwnd);
  });
  WaitForSingleObject(made, 20000);
  SingleInstance later(id);
  Outcome outcome = later.acquire({{"later.exe"}, "C:\\"});
  std::string why = later.handover_error();
  SetEvent(release);
  hung.join();
  CloseHandle(made);
  CloseHandle(release);
  CloseHandle(mutex);

  EXPECT_EQ(outcome, Outcome::Unreached);
  EXPECT_EQ(why.rfind("the running instance did not answer (", 0), 0u) << why;
}

// A manual-reset event with a bounded wait.
struct Event {
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Event() { CloseHandle(h); }
  void set() { SetEvent(h); }
  bool wait() { return WaitForSingleObject(h, 20000) == WAIT_OBJECT_0; }
};

// The running guard is going while a later launch comes: a restart waiting for its web view's
// browser process (the mutex still held), or a release between its steps after the launch found
// the mutex taken. The going guard takes no record (its loop would never run it): the launch
// tries again until it holds the mutex itself, or, when the next copy comes meanwhile, one of the
// two holds it and the other hands over to it. Never lost, never a second instance.
TEST(ShellSingleInstanceWin, ALaunchWhileTheHolderIsGoingReachesTheNextHolder) {
  enum class Going { RestartWait, MutexClosed };
  struct Case {
    const char* name;
    Going going;
    bool next_copy;  // the restarted copy starts as the holder lets go
  } cases[] = {
      {"during the restart's browser wait", Going::RestartWait, false},
      {"during the restart's browser wait, the next copy coming", Going::RestartWait, true},
      {"its mutex closed, its window not yet gone", Going::MutexClosed, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fresh_identifier("going" + std::to_string(n++));
    Event later_found_taken, later_retrying, first_going, let_first_release, first_at_release, let_later_send,
        let_first_go;
    Received first_got;
    std::promise<Outcome> first_outcome;
    std::thread running([&] {
      SingleInstance first(id, [&](Step s) {
        if (s != Step::Releasing || c.going != Going::MutexClosed) return;
        first_at_release.set();
        let_first_go.wait();
      });
      first_outcome.set_value(first.acquire({{"first.exe"}, "C:\\first"}));
      first.serve([&](Handover h) { first_got.add(std::move(h)); });
      if (c.going == Going::RestartWait) first.stop_taking();  // as a restart begins
      first_going.set();
      let_first_release.wait();
      first.release();
    });
    ASSERT_TRUE(first_going.wait()) << c.name;

    // The later launch, held where the case says; its record goes to whoever holds the guard.
    Received later_got;
    int sends = 0;
    auto later = std::make_unique<SingleInstance>(id, [&](Step s) {
      if (s != Step::Sending) return;
      if (++sends == 1) {
        later_found_taken.set();
        if (c.going == Going::MutexClosed) let_later_send.wait();
      } else if (sends == 2) {
        later_retrying.set();  // the going holder answered, and the launch tries again
      }
    });
    later->serve([&](Handover h) { later_got.add(std::move(h)); });
    std::promise<Outcome> later_outcome;
    std::thread launching([&] { later_outcome.set_value(later->acquire({{"later.exe"}, "C:\\later"})); });

    ASSERT_TRUE(later_found_taken.wait()) << c.name;
    std::unique_ptr<SingleInstance> next;
    Received next_got;
    Outcome next_outcome = Outcome::First;
    if (c.going == Going::MutexClosed) {
      // The holder closes its mutex and stops before its window goes; the launch sends then.
      let_first_release.set();
      ASSERT_TRUE(first_at_release.wait()) << c.name;
      let_later_send.set();
      launching.join();
      let_first_go.set();
    } else {
      EXPECT_TRUE(later_retrying.wait()) << c.name;
      let_first_release.set();
      if (c.next_copy) {
        next = std::make_unique<SingleInstance>(id);
        next->serve([&](Handover h) { next_got.add(std::move(h)); });
        next_outcome = next->acquire({{"next.exe"}, "C:\\next"});
      }
      launching.join();
    }
    running.join();
    Outcome got = later_outcome.get_future().get();

    EXPECT_EQ(first_outcome.get_future().get(), Outcome::First) << c.name;
    EXPECT_EQ(first_got.copy().size(), 0u) << c.name << ": the going holder took the record";
    if (!c.next_copy) {
      EXPECT_EQ(got, Outcome::First) << c.name;
    } else {
      // One of the two holds the guard, and has the other's record.
      EXPECT_NE(got, next_outcome) << c.name;
      EXPECT_TRUE(got == Outcome::First || got == Outcome::HandedOver) << c.name;
      EXPECT_TRUE(next_outcome == Outcome::First || next_outcome == Outcome::HandedOver) << c.name;
      auto& holder_got = got == Outcome::First ? later_got : next_got;
      auto records = holder_got.copy();
      ASSERT_EQ(records.size(), 1u) << c.name;
      EXPECT_EQ(records[0].args, (std::vector<std::string>{got == Outcome::First ? "next.exe" : "later.exe"})) << c.name;
    }
    // Whoever holds the guard now is the one instance: a further launch hands over.
    SingleInstance further(id);
    EXPECT_EQ(further.acquire({{"further.exe"}, "C:\\"}), Outcome::HandedOver) << c.name;
  }
}

}  // namespace
