// The Linux single-instance guard. A later launch that finds the lock taken keeps trying to
// reach the running copy for a while, so a copy that has taken the lock and not yet listens (or
// lets the lock go meanwhile) is still found; a held lock is a live copy, so with nobody
// answering the launch ends after the wait rather than run beside it; no launch waits past its
// wait on a running copy too busy to take it, and one counts as handed over only when the copy
// answers that it took the record whole. A copy that is going takes no record: the launch waits
// for its lock instead. A lock that cannot be used is no live copy: the launch guards itself in a
// folder of its own, or runs without a guard.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "handover.h"
#include "single_instance.h"

namespace {

using qv::shell::Handover;
using qv::shell::HandoverAnswer;
using qv::shell::SingleInstanceGuard;
using Outcome = SingleInstanceGuard::Outcome;

constexpr char kId[] = "com.qorva.test.guard";

// A socket of the address family the guard uses, bound at `path`; -1 on failure.
int bound_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/qv-guard.XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);  // reached by the test's other account too
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string cache() const { return path + "/cache"; }
};

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::First: return "first";
    case Outcome::HandedOver: return "handed over";
    case Outcome::Unreached: return "unreached";
    case Outcome::Unguarded: return "unguarded";
  }
  return "?";
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until `end` (or end of file), waiting at most 20 s in all.
std::string read_until(int fd, char end) {
  std::string got;
  char c;
  for (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != end;) got += c;
  return got;
}

// The account the "another account" cases run as: nobody's, when the test runs as root.
constexpr uid_t kOther = 65534;

void become(std::optional<uid_t> uid) {
  if (!uid) return;
  if (::setresgid(*uid, *uid, *uid) != 0 || ::setresuid(*uid, *uid, *uid) != 0) ::_exit(3);
}

// A launch in a process of its own, as `uid` when given: its outcome, then its notes, one a line.
std::string launch_as(std::optional<uid_t> uid, const std::string& runtime, const std::string& cache,
                      const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return "(no pipe)";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    become(uid);
    SingleInstanceGuard later(runtime, cache, kId);
    std::string report = outcome_name(later.acquire(args, "/home/e"));
    for (const auto& n : later.notes()) report += "\n" + n;
    write_all(out[1], report);
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report = read_until(out[0], '\0');
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return report;
}

// What a running copy does, in its main loop, when the test says so (`RunningCopy::command`).
using Command = void (*)(SingleInstanceGuard& guard);

// The running copy: a process of its own (as `uid` when given) that takes the guard and serves
// it in its main loop, reporting its outcome and notes first and then each record it runs, one
// line of the hand-over encoding each. With `hold_loop` its loop starts only at `go()`, as a copy
// busy in an elevation prompt; with `on_command` its loop runs that at each `command()`.
struct RunningCopy {
  pid_t pid = -1;
  int from = -1, go_fd = -1;
  std::string report;

  RunningCopy(const std::string& runtime, const std::string& cache, std::optional<uid_t> uid = {},
              bool hold_loop = false, Command on_command = nullptr) {
    int out[2], go[2];
    if (::pipe(out) != 0 || ::pipe(go) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      ::close(go[1]);
      become(uid);
      SingleInstanceGuard guard(runtime, cache, kId);
      std::string r = outcome_name(guard.acquire({"running"}, "/"));
      for (const auto& n : guard.notes()) r += "\n" + n;
      write_all(out[1], r + '\0');
      guard.serve([fd = out[1]](std::vector<std::string> args, std::string cwd) {
        write_all(fd, qv::shell::encode_handover({std::move(args), std::move(cwd)}));
      });
      char c;
      if (hold_loop && ::read(go[0], &c, 1) != 1) ::_exit(0);
      struct Commanded {
        SingleInstanceGuard& guard;
        Command run;
        int ack;
      } commanded{guard, on_command, out[1]};
      if (on_command)
        g_unix_fd_add(go[0], G_IO_IN, [](int fd, GIOCondition, gpointer p) -> gboolean {
          auto* c = static_cast<Commanded*>(p);
          char byte;
          if (::read(fd, &byte, 1) != 1) ::_exit(0);
          c->run(c->guard);
          write_all(c->ack, std::string(1, '\0'));
          return G_SOURCE_CONTINUE;
        }, &commanded);
      g_main_loop_run(g_main_loop_new(nullptr, FALSE));
      ::_exit(0);
    }
    ::close(out[1]);
    ::close(go[0]);
    from = out[0];
    go_fd = go[1];
    report = read_until(from, '\0');
  }
  ~RunningCopy() {
    kill();
    ::close(from);
    ::close(go_fd);
  }
  void go() { write_all(go_fd, "g"); }
  // Has the copy's loop run its command; false when it did not within 20 s.
  bool command() {
    write_all(go_fd, "c");
    char c;
    pollfd p{from, POLLIN, 0};
    return ::poll(&p, 1, 20000) == 1 && ::read(from, &c, 1) == 1 && c == '\0';
  }
  // Ends the copy; whatever it reported meanwhile can still be read.
  void kill() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  // The next record the copy runs; nullopt when it runs none within 20 s.
  std::optional<Handover> next_record() {
    std::string line = read_until(from, '\n');
    if (line.empty()) return std::nullopt;
    return qv::shell::decode_handover(line);
  }
};

TEST(ShellSingleInstanceLinux, ALaunchThatFindsTheLockTakenTriesToReachTheRunningCopy) {
  // What stands in the running copy's place: the test holds the lock itself and leaves the
  // socket's place as the case says; `later` runs on a thread of its own meanwhile (a listener
  // that appears, a lock let go) and may fill in `record`.
  struct Case {
    const char* name;
    std::function<void(const std::string& socket, int lock_fd, std::string& record)> running;
    Outcome outcome;
  } cases[] = {
      {"no socket file", [](const std::string&, int, std::string&) {}, Outcome::Unreached},
      {"a stale socket file",
       [](const std::string& socket, int, std::string&) { ::close(bound_socket(socket)); }, Outcome::Unreached},
      {"a socket that refuses (bound, not listening)",
       [](const std::string& socket, int, std::string&) {
         int fd = bound_socket(socket);
         std::this_thread::sleep_for(std::chrono::seconds(3));  // kept past the wait
         ::close(fd);
       },
       Outcome::Unreached},
      {"the listener appears within the wait",
       [](const std::string& socket, int, std::string& record) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ::unlink(socket.c_str());
         int fd = bound_socket(socket);
         ASSERT_EQ(::listen(fd, 8), 0);
         // A launch that has given up never comes: the listener does not wait for it for ever.
         pollfd ready{fd, POLLIN, 0};
         if (::poll(&ready, 1, 5000) != 1) {
           ::close(fd);
           return;
         }
         int conn = ::accept(fd, nullptr, nullptr);
         char buf[4096];
         ssize_t n;
         while (record.find('\n') == std::string::npos && (n = ::recv(conn, buf, sizeof buf, 0)) > 0)
           record.append(buf, static_cast<std::size_t>(n));
         auto taken = static_cast<char>(HandoverAnswer::Taken);
         ::send(conn, &taken, 1, MSG_NOSIGNAL);
         ::close(conn);
         ::close(fd);
       },
       Outcome::HandedOver},
      {"the running copy ends within the wait",
       [](const std::string&, int lock_fd, std::string&) {
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         ::flock(lock_fd, LOCK_UN);
       },
       Outcome::First},
  };
  for (const auto& c : cases) {
    Dir dir;
    std::string lock = dir.path + "/" + kId + ".lock", socket = dir.path + "/" + kId + ".sock";
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX | LOCK_NB), 0) << c.name;
    std::string record;
    std::thread running([&] { c.running(socket, lock_fd, record); });
    SingleInstanceGuard later(dir.path, dir.cache(), kId);
    Outcome outcome = later.acquire({"later", "--flag"}, "/home/e");
    running.join();
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_EQ(later.handover_error().empty(), c.outcome != Outcome::Unreached) << c.name;
    if (c.outcome == Outcome::HandedOver) {
      auto h = qv::shell::decode_handover(record).value_or(qv::shell::Handover{{}, "(no record)"});
      EXPECT_EQ(h.args, (std::vector<std::string>{"later", "--flag"})) << c.name;
      EXPECT_EQ(h.cwd, "/home/e") << c.name;
    }
    if (c.outcome == Outcome::First) {
      // It holds the guard and listens now: the next launch hands over to it.
      // It holds the guard but its loop does not run here: the next launch reaches it and ends
      // without an answer, never beside it.
      SingleInstanceGuard next(dir.path, dir.cache(), kId);
      EXPECT_EQ(next.acquire({"next"}, "/"), Outcome::Unreached) << c.name;
      EXPECT_EQ(next.handover_error(), "the running copy did not answer within 2 s") << c.name;
    }
    later.release();
    ::close(lock_fd);
  }
}

// The running copy holds its lock and listens, but its main loop is busy (an elevation prompt
// waits on it) and accepts nobody. Twelve launches come at once: those its queue holds wait for
// an answer, the others for room in the queue; each ends after the wait saying why, none hangs
// on the busy copy, none runs beside it. When the copy's loop runs again it runs none of their
// records (each launch said it was not handed over), and the next launch hands over.
TEST(ShellSingleInstanceLinux, LaunchesAtABusyRunningCopyEachEndWithoutRunningBesideIt) {
  Dir dir;
  RunningCopy copy(dir.path, dir.cache(), {}, /*hold_loop=*/true);
  ASSERT_EQ(copy.report, "first");

  std::vector<std::future<std::pair<Outcome, std::string>>> launches;
  for (int i = 0; i < 12; ++i)
    launches.push_back(std::async(std::launch::async, [&dir, i] {
      SingleInstanceGuard later(dir.path, dir.cache(), kId);
      auto outcome = later.acquire({"later", std::to_string(i)}, "/home/e");
      return std::make_pair(outcome, later.handover_error());
    }));
  std::size_t answered = 0, queue_full = 0;
  for (std::size_t i = 0; i < launches.size(); ++i) {
    // Far past the launch's own wait: a launch still waiting here waits on the busy copy.
    if (launches[i].wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      copy.go();  // the copy's loop runs: that lets the launch go
      FAIL() << "launch " << i + 1 << " still waits on the busy running copy";
    }
    auto [outcome, why] = launches[i].get();
    EXPECT_EQ(outcome, Outcome::Unreached) << "launch " << i + 1 << ": " << outcome_name(outcome);
    if (why == "the running copy did not answer within 2 s") ++answered;
    else if (why == "the running copy took no launch within 2 s (its queue of launches is full)") ++queue_full;
    else ADD_FAILURE() << "launch " << i + 1 << ": " << why;
  }
  EXPECT_GT(queue_full, 0u) << "the queue never filled: the case shows nothing";
  EXPECT_GT(answered, 0u) << "no launch reached the queue: the case shows nothing";

  copy.go();
  SingleInstanceGuard next(dir.path, dir.cache(), kId);
  EXPECT_EQ(next.acquire({"next"}, "/home/e"), Outcome::HandedOver) << next.handover_error();
  auto first_run = copy.next_record();
  ASSERT_TRUE(first_run);
  EXPECT_EQ(first_run->args, (std::vector<std::string>{"next"}))
      << "the copy ran the record of a launch that ended as not handed over";
}

// Records of later launches against the running copy in its main loop: one within the limit is
// taken whole and the launch hands over; a longer one ends the launch saying why, and the copy
// answers a refusal for a record it cannot take whole (too long, or no record at all) instead
// of running an empty hand-over. `raw` records are written straight to the copy's socket, as a
// launch of another build could.
TEST(ShellSingleInstanceLinux, ARecordIsTakenWholeOrTheLaunchEndsSayingWhy) {
  auto record_of = [](const Handover& h) { return qv::shell::encode_handover(h).size(); };
  Handover at_limit{{"qorva-desktop", ""}, "/home/e"};
  at_limit.args[1] = std::string(qv::shell::kMaxHandover - record_of(at_limit), 'x');
  ASSERT_EQ(record_of(at_limit), qv::shell::kMaxHandover);
  const Handover long_arg{{"qorva-desktop", std::string(70000, 'a')}, "/home/e"};
  struct Case {
    const char* name;
    Handover launch;
    std::optional<std::string> raw;  // written as it stands in place of the launch's record
    std::optional<HandoverAnswer> answer;  // the copy's answer to a raw record
    Outcome outcome;
    std::string why;
  } cases[] = {
      {"a short argument", {{"qorva-desktop", "--minimized"}, "/home/e"}, {}, {}, Outcome::HandedOver, ""},
      {"a record at the limit", at_limit, {}, {}, Outcome::HandedOver, ""},
      {"an argument of 70,000 bytes", long_arg, {}, {}, Outcome::Unreached,
       "the record is " + std::to_string(record_of(long_arg)) + " bytes, longer than the 65536 the running instance takes"},
      {"raw: a record of 70,000 bytes", {}, qv::shell::encode_handover(long_arg), HandoverAnswer::TooLong, {}, ""},
      {"raw: 70,000 bytes and no line feed", {}, std::string(70000, '['), HandoverAnswer::TooLong, {}, ""},
      {"raw: a line that is no record", {}, std::string("not a record\n"), HandoverAnswer::Unreadable, {}, ""},
      {"a short argument after the refusals", {{"qorva-desktop", "again"}, "/tmp"}, {}, {}, Outcome::HandedOver, ""},
  };
  Dir dir;
  RunningCopy copy(dir.path, dir.cache());
  ASSERT_EQ(copy.report, "first");
  const std::string socket = dir.path + "/" + kId + ".sock";
  for (const auto& c : cases) {
    if (c.raw) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << c.name;
      // The copy reads only what it can take; the rest may stay unsent.
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      ::send(fd, c.raw->data(), c.raw->size(), MSG_NOSIGNAL);
      ::fcntl(fd, F_SETFL, 0);
      std::string answer = read_until(fd, '\0');
      ::close(fd);
      EXPECT_EQ(answer, std::string(1, static_cast<char>(*c.answer))) << c.name;
      continue;
    }
    SingleInstanceGuard later(dir.path, dir.cache(), kId);
    EXPECT_EQ(later.acquire(c.launch.args, c.launch.cwd), c.outcome) << c.name;
    EXPECT_EQ(later.handover_error(), c.why) << c.name;
    if (c.outcome != Outcome::HandedOver) continue;
    // The record the copy runs next is this one, whole: none for a refused record came before.
    auto run = copy.next_record();
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->args, c.launch.args) << c.name;
    EXPECT_EQ(run->cwd, c.launch.cwd) << c.name;
  }
}

// The running copy is going (its ending has begun, or its loop has ended) when a later launch
// comes: it takes no record, since it will never run it, and answers so; the launch keeps trying,
// past the ordinary wait, until the lock comes free and it is the first itself, or ends saying
// why once the going copy has held the lock past the ending's limit. The copy runs no record.
TEST(ShellSingleInstanceLinux, ALaunchWhileTheRunningCopyIsGoingWaitsForItsLock) {
  struct Case {
    const char* name;
    Command going;  // run in the copy's loop before the launch
    Outcome outcome;
    std::string why;
  } cases[] = {
      {"its ending is over within the wait: the lock comes free",
       [](SingleInstanceGuard& guard) {
         guard.stop_taking();
         g_timeout_add(1500, [](gpointer g) -> gboolean {
           static_cast<SingleInstanceGuard*>(g)->release();
           ::_exit(0);
         }, &guard);
       },
       Outcome::First, ""},
      {"its loop ends, and it lets the lock go past the ordinary wait",
       [](SingleInstanceGuard& guard) {
         guard.stop_taking();
         g_timeout_add(500, [](gpointer g) -> gboolean {
           std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // nothing is served meanwhile
           static_cast<SingleInstanceGuard*>(g)->release();
           ::_exit(0);
         }, &guard);
       },
       Outcome::First, ""},
      {"it holds the lock past the ending's limit",
       [](SingleInstanceGuard& guard) { guard.stop_taking(); }, Outcome::Unreached,
       "the running copy is ending and still held the lock after 7 s"},
  };
  for (const auto& c : cases) {
    Dir dir;
    RunningCopy copy(dir.path, dir.cache(), {}, false, c.going);
    ASSERT_EQ(copy.report, "first") << c.name;
    ASSERT_TRUE(copy.command()) << c.name;
    SingleInstanceGuard later(dir.path, dir.cache(), kId);
    EXPECT_EQ(outcome_name(later.acquire({"later"}, "/home/e")), std::string(outcome_name(c.outcome))) << c.name;
    EXPECT_EQ(later.handover_error(), c.why) << c.name;
    copy.kill();
    EXPECT_FALSE(copy.next_record()) << c.name << ": the going copy ran the launch's record";
    later.release();
  }
}

// A lock the launch cannot use is no running copy. The first launch logs why and guards itself
// in a folder of the account's own under its cache folder, and a later launch under the same
// settings hands over to it there; when that folder cannot be used either, each launch runs
// without a guard and says so.
TEST(ShellSingleInstanceLinux, ALockThatCannotBeUsedIsNoRunningCopy) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needs_root;
    std::optional<uid_t> as;  // the account the launches run as
    // Makes the runtime and cache folders (under `d`); answers the runtime folder to use.
    std::function<std::string(const Dir& d)> make;
    std::string why;      // in the first note: why the runtime folder's lock cannot be used
    std::string own_why;  // empty when the own folder is used; else why it cannot be
    // Run between the first launch and the later one: the runtime folder made usable again.
    std::function<void(const std::string& runtime)> between = {};
  } cases[] = {
      {"the runtime folder is gone", false, {}, [](const Dir& d) { return d.path + "/gone"; },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: No such file or directory", ""},
      {"the runtime folder is gone, and there again for the later launch", false, {},
       [](const Dir& d) { return d.path + "/gone"; },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: No such file or directory", "",
       [](const std::string& runtime) { std::filesystem::create_directory(runtime); }},
      {"a lock file of another account in the runtime folder", true, kOther,
       [](const Dir& d) {
         std::string runtime = d.path + "/runtime";
         std::filesystem::create_directory(runtime);
         ::chown(runtime.c_str(), kOther, kOther);
         ::chmod(runtime.c_str(), 0700);
         ::close(::open((runtime + "/" + kId + ".lock").c_str(), O_CREAT | O_RDWR, 0600));  // root's
         std::filesystem::create_directory(d.cache());
         ::chown(d.cache().c_str(), kOther, kOther);
         return runtime;
       },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: Permission denied", ""},
      {"another account's runtime folder", true, kOther,
       [](const Dir& d) {
         std::string runtime = d.path + "/runtime";
         std::filesystem::create_directory(runtime);
         ::chmod(runtime.c_str(), 0700);  // root's
         std::filesystem::create_directory(d.cache());
         ::chown(d.cache().c_str(), kOther, kOther);
         return runtime;
       },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: Permission denied", ""},
      {"a runtime folder whose socket path is too long", false, {},
       [](const Dir& d) {
         std::string runtime = d.path + "/" + std::string(100, 'r');
         std::filesystem::create_directory(runtime);
         return runtime;
       },
       "the socket path {runtime}/" + std::string(kId) + ".sock is longer than the 107 bytes a socket address holds", ""},
      {"the own folder is a symbolic link", false, {},
       [](const Dir& d) {
         std::filesystem::create_directories(d.cache() + "/" + kId);
         std::filesystem::create_directory(d.path + "/elsewhere");
         std::filesystem::create_directory_symlink(d.path + "/elsewhere", d.cache() + "/" + kId + "/instance");
         return d.path + "/gone";
       },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: No such file or directory",
       "{own} is a symbolic link"},
      {"the own folder is another account's", true, {},
       [](const Dir& d) {
         std::filesystem::create_directories(d.cache() + "/" + kId + "/instance");
         ::chown((d.cache() + "/" + kId + "/instance").c_str(), kOther, kOther);
         return d.path + "/gone";
       },
       "cannot open the lock {runtime}/" + std::string(kId) + ".lock: No such file or directory",
       "{own} belongs to another account"},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !root) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    Dir dir;
    std::string runtime = c.make(dir);
    std::string own = dir.cache() + "/" + kId + "/instance";
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{runtime}", runtime}, {"{own}", own}})
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
      return text;
    };
    RunningCopy copy(runtime, dir.cache(), c.as);
    if (c.between) c.between(runtime);
    std::string later = launch_as(c.as, runtime, dir.cache(), {"later", "--flag"});
    if (c.own_why.empty()) {
      const std::string note = "\n[single-instance] " + fill(c.why) + "; guarding in " + own + " instead";
      EXPECT_EQ(copy.report, "first" + note) << c.name;
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0) << c.name;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
      EXPECT_EQ(st.st_uid, c.as.value_or(::geteuid())) << c.name;
      EXPECT_EQ(later, "handed over") << c.name;
      auto run = copy.next_record();
      ASSERT_TRUE(run) << c.name;
      EXPECT_EQ(run->args, (std::vector<std::string>{"later", "--flag"})) << c.name;
    } else {
      const std::string notes = "\n[single-instance] " + fill(c.why) +
                                "\n[single-instance] running without a single-instance guard: " + fill(c.own_why);
      EXPECT_EQ(copy.report, "unguarded" + notes) << c.name;
      EXPECT_EQ(later, "unguarded" + notes) << c.name;
    }
  }
}

}  // namespace
