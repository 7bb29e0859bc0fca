// The real qorva-helper.exe against the system's service control manager: `install` creates and
// starts the service, a second `install` restarts it (also while a stop waits for the request in
// service), `uninstall` deletes it, and an executable in a folder that others may write is
// refused. Every case leaves no service behind.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "qv/helper_protocol.h"
#include "support/core_fixture.h"
#include "support/test_pipe_client.h"
#include "support/under_wine.h"
#include "support/wine_stand_ins.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
  DWORD code = 0;
  std::string out, err;
};

std::string drain(HANDLE h) {
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  return s;
}

// Runs `exe mode` and collects its exit code and output.
Outcome run(const fs::path& exe, const std::wstring& mode) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out_r, out_w, err_r, err_w;
  CreatePipe(&out_r, &out_w, &sa, 0);
  CreatePipe(&err_r, &err_w, &sa, 0);
  SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out_w;
  si.hStdError = err_w;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + mode;
  PROCESS_INFORMATION pi{};
  Outcome o;
  BOOL ok = CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(out_w);
  CloseHandle(err_w);
  if (ok) {
    o.out = drain(out_r);
    o.err = drain(err_r);
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &o.code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  } else {
    o.code = 0xFFFFFFFF;
  }
  CloseHandle(out_r);
  CloseHandle(err_r);
  return o;
}

fs::path built_helper_exe() {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(buf).parent_path().parent_path() / L"bin" / L"qorva-helper.exe";  // the build's bin/
}

// The helper as an installer places it, in a folder of the system drive that only administrators
// may change: `install` refuses a program below a folder that others can change, and the build's
// own folders may sit below one (a clone in /tmp, say).
fs::path helper_exe() {
  static const fs::path installed = [] {
    const fs::path dir = L"C:\\qorva-helper-test";
    fs::create_directories(dir);
    fs::copy_file(built_helper_exe(), dir / L"qorva-helper.exe", fs::copy_options::overwrite_existing);
    return dir / L"qorva-helper.exe";
  }();
  return installed;
}

// The service's state and registered command line; state 0 when it does not exist.
struct ServiceInfo {
  DWORD state = 0;
  DWORD start_type = 0;
  std::wstring command;
  std::wstring account;
};

ServiceInfo query_service() {
  ServiceInfo info;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return info;
  SC_HANDLE s = OpenServiceW(scm, L"QorvaHelper", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
  if (s) {
    SERVICE_STATUS st{};
    if (QueryServiceStatus(s, &st)) info.state = st.dwCurrentState;
    alignas(QUERY_SERVICE_CONFIGW) unsigned char buf[8192];
    auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf);
    DWORD n = 0;
    if (QueryServiceConfigW(s, cfg, sizeof buf, &n)) {
      info.start_type = cfg->dwStartType;
      info.command = cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"";
      info.account = cfg->lpServiceStartName ? cfg->lpServiceStartName : L"";
    }
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
  return info;
}

// Waits until the service reaches `state` (or is gone, for 0), up to about 20 s.
bool wait_for_state(DWORD state) {
  for (int i = 0; i < 200; ++i) {
    if (query_service().state == state) return true;
    Sleep(100);
  }
  return false;
}

// The helper.log files as this process finds them and as the service does: a service's
// environment may name another program-data folder (Wine gives its services C:\\users\\Public).
std::vector<std::string> log_files() {
  wchar_t pd[MAX_PATH] = L"C:\\ProgramData";
  GetEnvironmentVariableW(L"ProgramData", pd, MAX_PATH);
  std::vector<std::string> out;
  for (fs::path base : {fs::path(pd), fs::path(L"C:\\users\\Public")})
    out.push_back(qv::helper::testing::slurp(base / L"Qorva" / L"helper.log"));
  return out;
}

// What the log files gained since `before`.
std::string new_log_lines(const std::vector<std::string>& before) {
  auto now = log_files();
  std::string out;
  for (std::size_t i = 0; i < now.size(); ++i) out += now[i].substr(std::min(before[i].size(), now[i].size()));
  return out;
}

class ServiceRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(built_helper_exe())) << built_helper_exe();
    ASSERT_TRUE(fs::exists(helper_exe())) << helper_exe();
    if (query_service().state != 0) run(helper_exe(), L"uninstall");
    ASSERT_TRUE(wait_for_state(0));
  }
  void TearDown() override {
    run(helper_exe(), L"uninstall");
    wait_for_state(0);
  }
};

TEST_F(ServiceRegistration, InstallStartsItReinstallRestartsItUninstallDeletesIt) {
  const auto log_before = log_files();
  auto first = run(helper_exe(), L"install");
  EXPECT_EQ(first.code, 0u) << first.err;
  EXPECT_EQ(first.out, "");
  EXPECT_EQ(first.err, "");
  ASSERT_TRUE(wait_for_state(SERVICE_RUNNING));
  auto info = query_service();
  EXPECT_EQ(info.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(info.command, helper_exe().wstring() + L" run");

  auto again = run(helper_exe(), L"install");
  EXPECT_EQ(again.code, 0u) << again.err;
  ASSERT_TRUE(wait_for_state(SERVICE_RUNNING));

  auto gone = run(helper_exe(), L"uninstall");
  EXPECT_EQ(gone.code, 0u) << gone.err;
  EXPECT_EQ(gone.err, "");
  EXPECT_TRUE(wait_for_state(0));

  std::string log = new_log_lines(log_before);
  for (const char* line : {"install: service created + started", "service: running",
                           "install: service restarted on this install's helper", "service: stopped",
                           "uninstall: service deleted"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\nin:\n" << log;
}

// A reinstall (or an update's hand-over) while the service serves a request that takes a while:
// the app's `kill`, whose process lookup takes `lookup_ms`, from a client that never reads its
// reply. The stop waits for the request (at most its own limit) and says so to the service
// manager; `install` waits for the stop and starts the service again on its helper.
class StopDuringARequest : public ServiceRegistration {
 protected:
  void SetUp() override {
    ServiceRegistration::SetUp();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    const fs::path built = fs::path(self).parent_path() / L"tests" / L"pipe_client";  // the stand-ins' folder
    client = built / L"qv-pipe-client.exe";
    ASSERT_TRUE(fs::exists(client)) << client;
    fs::copy_file(client, helper_exe().parent_path() / L"qorva-desktop.exe", fs::copy_options::overwrite_existing);
    if (qv::helper::testing::under_wine()) qv::helper::testing::install_wine_stand_ins(true, built);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(delay_file(), ec);
    ServiceRegistration::TearDown();
    wait_for_lookups_to_end();
    if (qv::helper::testing::under_wine()) qv::helper::testing::install_wine_stand_ins(false, {});
    fs::remove(helper_exe().parent_path() / L"qorva-desktop.exe", ec);
  }
  static fs::path delay_file() { return qv::helper::testing::system_dir() / L"qv-tasklist-delay.txt"; }

  // A lookup that a stopped helper left running holds the stand-in's file: it ends before the
  // system's own program is put back.
  static void wait_for_lookups_to_end() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
      if (_wcsicmp(e.szExeFile, L"tasklist.exe") != 0) continue;
      if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, e.th32ProcessID)) {
        WaitForSingleObject(p, 60000);
        CloseHandle(p);
      }
    }
    CloseHandle(snap);
  }

  // Starts a program with its output on the null device; its process handle.
  static HANDLE start(const fs::path& exe, const std::wstring& args) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
      return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
  }

  void reinstall_during_a_request(DWORD lookup_ms) {
    auto first = run(helper_exe(), L"install");
    ASSERT_EQ(first.code, 0u) << first.err;
    ASSERT_TRUE(wait_for_state(SERVICE_RUNNING));
    const std::string pipe(qv::helper::kPipeName);
    ASSERT_EQ(qv::helper::testing::pipe_exchange(pipe, R"({"op":"ping"})", std::chrono::seconds(20)),
              std::optional<std::string>(R"({"ok":true})"));

    std::ofstream(delay_file()) << lookup_ms;
    HANDLE victim = start(client, L"--sleep 120000");
    ASSERT_TRUE(victim);
    const std::wstring kill = L"\"{\\\"op\\\":\\\"kill\\\",\\\"pid\\\":" + std::to_wstring(GetProcessId(victim)) + L"}\"";
    HANDLE app = start(helper_exe().parent_path() / L"qorva-desktop.exe", L"--no-read 60000 " + kill);
    ASSERT_TRUE(app);
    Sleep(500);

    std::future<Outcome> install = std::async(std::launch::async, [] { return run(helper_exe(), L"install"); });
    bool saw_pending = false;
    while (install.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
      saw_pending = saw_pending || query_service().state == SERVICE_STOP_PENDING;
    const Outcome again = install.get();
    EXPECT_TRUE(saw_pending) << "the service manager never saw the stop pending";
    EXPECT_EQ(again.code, 0u) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(wait_for_state(SERVICE_RUNNING));
    std::error_code ec;
    fs::remove(delay_file(), ec);
    EXPECT_EQ(qv::helper::testing::pipe_exchange(pipe, R"({"op":"ping"})", std::chrono::seconds(20)),
              std::optional<std::string>(R"({"ok":true})"))
        << "the restarted service does not serve";

    for (HANDLE h : {app, victim}) {
      TerminateProcess(h, 0);
      WaitForSingleObject(h, 10000);
      CloseHandle(h);
    }
  }

  fs::path client;
};

TEST_F(StopDuringARequest, InstallWaitsForAStopThatLetsTheRequestFinish) {
  reinstall_during_a_request(7000);
}

TEST_F(StopDuringARequest, InstallWaitsForAStopWhoseRequestOutlastsItsLimit) {
  reinstall_during_a_request(30000);
}

TEST_F(ServiceRegistration, UninstallWithoutTheServiceFails) {
  auto o = run(helper_exe(), L"uninstall");
  EXPECT_EQ(o.code, 1u);
  EXPECT_EQ(o.err, "qorva-helper: open service: IO error in winapi call\n");
}

TEST_F(ServiceRegistration, RefusesAnExecutableOthersMayReplace) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path dir = fs::path(tmp) / L"qv-open-folder";
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(helper_exe(), dir / L"qorva-helper.exe");
  // Everyone may change the folder.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)",
                                                                   SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring d = dir.wstring();
  ASSERT_EQ(SetNamedSecurityInfoW(d.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);

  auto o = run(dir / L"qorva-helper.exe", L"install");
  EXPECT_EQ(o.code, 1u);
  EXPECT_NE(o.err.find("can be changed by accounts other than SYSTEM and Administrators"), std::string::npos) << o.err;
  EXPECT_EQ(query_service().state, 0u);  // nothing registered
  fs::remove_all(dir);
}

TEST(ForegroundRun, ConsoleRunLogsTheDispatcherFailureAndKeepsRunning) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  fs::path data = fs::path(tmp) / L"qv-foreground-data";
  fs::remove_all(data);
  fs::create_directories(data);
  wchar_t old[MAX_PATH] = L"";
  DWORD had = GetEnvironmentVariableW(L"ProgramData", old, MAX_PATH);
  SetEnvironmentVariableW(L"ProgramData", data.c_str());  // the child's log goes to the fixture
  std::wstring cmd = L"\"" + helper_exe().wstring() + L"\" run";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(helper_exe().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  SetEnvironmentVariableW(L"ProgramData", had ? old : nullptr);
  std::string log;
  for (int i = 0; i < 100 && log.empty(); ++i) {
    Sleep(100);
    log = qv::helper::testing::slurp(data / L"Qorva" / L"helper.log");
  }
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // still serving
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_NE(log.find(" service dispatcher failed (IO error in winapi call); running foreground\n"), std::string::npos)
      << log;
  fs::remove_all(data);
}

}  // namespace
