// Process lookup over the real /proc: executables copied under the programs' names and started.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "system/process_lookup.h"
#include "system/process_lookup_linux.h"

namespace {

using namespace qv::helper;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of copies of `sleep` under chosen names; every started copy is killed at the end.
struct Programs {
  fs::path dir = fs::temp_directory_path() / ("qv-lookup-test-" + std::to_string(::getpid()));
  std::vector<pid_t> started;

  Programs() { fs::create_directories(dir); }
  ~Programs() {
    for (pid_t p : started) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path install(const std::string& rel) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    return p;
  }

  pid_t start(const fs::path& exe) {
    pid_t p = ::fork();
    if (p == 0) {
      ::execl(exe.c_str(), exe.c_str(), "60", nullptr);
      std::_Exit(127);
    }
    started.push_back(p);
    // Until the exec has happened, the child still runs this test's executable.
    for (int i = 0; i < 500; ++i) {
      auto link = read_link(proc_path(static_cast<std::uint32_t>(p), "exe"));
      if (link && link->find(exe.filename().string()) != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
    return p;
  }
};

TEST(ProcessLookupLinux, ImagePathOfAProcessAndOfTheHelperItself) {
  EXPECT_EQ(process_image_path_of(static_cast<std::uint32_t>(::getpid())), own_image_path());
  EXPECT_EQ(own_image_path(), fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(process_image_path_of(0), std::nullopt);
  EXPECT_EQ(process_image_path_of(0x7ffffff0u), std::nullopt);
}

TEST(ProcessLookupLinux, LiveHelperByExecutableName) {
  Programs progs;
  pid_t helper = progs.start(progs.install("a/qorva-helper"));
  pid_t upper = progs.start(progs.install("b/QORVA-HELPER"));
  pid_t old = progs.start(progs.install("c/qorva-helper.old"));
  pid_t exited = progs.start(progs.install("d/qorva-helper"));
  ::kill(exited, SIGKILL);  // not reaped: the process exists but no longer runs
  std::this_thread::sleep_for(50ms);

  EXPECT_TRUE(is_live_helper(static_cast<std::uint32_t>(helper)));
  EXPECT_TRUE(is_live_helper(static_cast<std::uint32_t>(upper)));
  EXPECT_FALSE(is_live_helper(static_cast<std::uint32_t>(old)));
  EXPECT_FALSE(is_live_helper(static_cast<std::uint32_t>(exited)));
  EXPECT_FALSE(is_live_helper(0));
  EXPECT_FALSE(is_live_helper(static_cast<std::uint32_t>(::getpid())));
}

TEST(ProcessLookupLinux, FindsCopiesOfTheAppAtItsPathOnly) {
  Programs progs;
  fs::path app = progs.install("Apps/qorva-desktop");
  pid_t a = progs.start(app);
  pid_t b = progs.start(app);
  progs.start(progs.install("Elsewhere/qorva-desktop"));  // same name, other folder
  progs.start(progs.install("Apps/qorva-desktop2"));

  auto found = find_app_processes(app.string());
  ASSERT_EQ(found.size(), 2u);
  std::vector<std::uint32_t> pids = {found[0].pid, found[1].pid};
  std::sort(pids.begin(), pids.end());
  std::vector<std::uint32_t> want = {static_cast<std::uint32_t>(std::min(a, b)),
                                     static_cast<std::uint32_t>(std::max(a, b))};
  EXPECT_EQ(pids, want);
  for (const AppProcess& p : found) {
    EXPECT_TRUE(p.handle.valid());
    EXPECT_FALSE(p.stale);
    EXPECT_EQ(p.session_id, ::getuid());
    EXPECT_GT(p.created, 116444736000000000ull);  // after 1970
  }

  // The app path in other ASCII case lists the same copies.
  std::string upper = app.string();
  upper.replace(upper.size() - 13, 13, "QORVA-DESKTOP");
  EXPECT_EQ(find_app_processes(upper).size(), 2u);

  // An update replaces the file at the app path: the running copies are stale, a copy started
  // from the new file is not.
  fs::path fresh = progs.install("Apps/qorva-desktop.new");
  fs::rename(fresh, app);
  pid_t c = progs.start(app);
  found = find_app_processes(app.string());
  ASSERT_EQ(found.size(), 3u);
  for (const AppProcess& p : found)
    EXPECT_EQ(p.stale, p.pid != static_cast<std::uint32_t>(c)) << p.pid;

  EXPECT_TRUE(find_app_processes("/").empty());
  EXPECT_TRUE(find_app_processes((progs.dir / "Apps" / "..").string()).empty());
}

TEST(ProcessLookupLinux, ParsesTheStatLineWhateverTheName) {
  auto st = parse_proc_stat("123 (a) (b c) S 45 1 1 0 -1 4194560 0 0 0 0 0 0 0 0 20 0 1 0 98765 0");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->comm, "a) (b c");
  EXPECT_EQ(st->state, 'S');
  EXPECT_EQ(st->ppid, 45u);
  EXPECT_EQ(st->start_ticks, 98765u);
  EXPECT_FALSE(parse_proc_stat("123 no name here"));
  EXPECT_FALSE(parse_proc_stat("123 (x) S 45"));
}

}  // namespace
