// Process lookup over the real Windows process list: copies of a sleeping program started under
// the helper's and the app's file names.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "qv/utf.h"
#include "system/process_lookup.h"

namespace {

using namespace qv::helper;
namespace fs = std::filesystem;

// The client is looked for below the folder of the running test executable: for a test at
// D:\out\t.exe the result is D:\out\tests\pipe_client\qv-pipe-client.exe. If it has not been built
// there, copy_file in install() throws.
fs::path client_exe() {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(buf).parent_path() / L"tests" / L"pipe_client" / L"qv-pipe-client.exe";
}

// A folder of copies of the sleeping client; every started copy is ended with the fixture.
struct Programs {
  fs::path dir;
  // Owned here: start() adds each process handle and the destructor closes it, so a test may use a
  // handle but must not close it.
  std::vector<HANDLE> started;

  Programs() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // The process id keeps two test runs at the same time out of each other's folder.
    dir = fs::path(tmp) / (L"qv-lookup-test-" + std::to_wstring(GetCurrentProcessId()));
    fs::create_directories(dir);
  }
  ~Programs() {
    // The processes must be gone before the folder is removed, since Windows does not delete the
    // executable of a running process. TerminateProcess only begins the end, hence the wait,
    // limited to five seconds for each process.
    for (HANDLE h : started) {
      TerminateProcess(h, 0);
      WaitForSingleObject(h, 5000);
      CloseHandle(h);
    }
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir, ec);
  }
  fs::path install(const std::wstring& rel) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(client_exe(), p, fs::copy_options::overwrite_existing);
    return p;
  }
  PROCESS_INFORMATION start(const fs::path& exe) {
    // The quotes keep a temp path with spaces in one argument. The string is not const because
    // CreateProcessW may write into the command line it is given.
    std::wstring cmd = L"\"" + exe.wstring() + L"\" --sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    // In the returned structure only hProcess and the ids are still of use, and hProcess only as
    // long as this object lives.
    CloseHandle(pi.hThread);
    started.push_back(pi.hProcess);
    return pi;
  }
};

TEST(ProcessLookupWin, ImagePathOfAProcessAndOfTheHelperItself) {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  auto own = own_image_path();
  ASSERT_TRUE(own);
  EXPECT_TRUE(same_path(*own, qv::from_wide(buf))) << *own;
  EXPECT_EQ(process_image_path_of(GetCurrentProcessId()), own);
  EXPECT_EQ(process_image_path_of(0xFFFFFFF0u), std::nullopt);
}

TEST(ProcessLookupWin, LiveHelperByExecutableName) {
  Programs progs;
  auto helper = progs.start(progs.install(L"a\\qorva-helper.exe"));
  auto upper = progs.start(progs.install(L"b\\QORVA-HELPER.EXE"));
  auto old = progs.start(progs.install(L"c\\qorva-helper.exe.old"));
  auto exited = progs.start(progs.install(L"d\\qorva-helper.exe"));
  TerminateProcess(exited.hProcess, 0);  // ended, though its handle is still held
  // Without the wait the process could still be running when is_live_helper looks at it. The
  // handle that stays open also keeps its pid from passing to a new process.
  WaitForSingleObject(exited.hProcess, 5000);

  EXPECT_TRUE(is_live_helper(helper.dwProcessId));
  EXPECT_TRUE(is_live_helper(upper.dwProcessId));
  EXPECT_FALSE(is_live_helper(old.dwProcessId));
  EXPECT_FALSE(is_live_helper(exited.dwProcessId));
  EXPECT_FALSE(is_live_helper(0));
  EXPECT_FALSE(is_live_helper(GetCurrentProcessId()));
}

TEST(ProcessLookupWin, FindsCopiesOfTheAppAtItsPathOnly) {
  Programs progs;
  fs::path app = progs.install(L"Apps\\qorva-desktop.exe");
  auto a = progs.start(app);
  auto b = progs.start(app);
  progs.start(progs.install(L"Elsewhere\\qorva-desktop.exe"));

  auto found = find_app_processes(qv::from_wide(app.wstring()));
  ASSERT_EQ(found.size(), 2u);
  for (const AppProcess& p : found) {
    // The order of the result is left open, so each entry may be either copy.
    EXPECT_TRUE(p.pid == a.dwProcessId || p.pid == b.dwProcessId) << p.pid;
    EXPECT_TRUE(p.handle.valid());
    EXPECT_FALSE(p.stale);
    EXPECT_GT(p.created, 116444736000000000ull);  // after 1970
  }
  std::string upper = qv::from_wide(app.wstring());
  // The cast to unsigned char matters for a path with non-ASCII UTF-8 bytes: they are negative
  // where char is signed, and toupper is undefined for such values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(find_app_processes(upper).size(), 2u);
  EXPECT_TRUE(find_app_processes("C:\\").empty());
}

}  // namespace
