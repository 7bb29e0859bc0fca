// The real qorva-helper.exe serving \\.\pipe\qorva_helper, with the stand-in client copied beside
// it as qorva-desktop.exe (the app) and into another folder (an impostor). The helper runs with
// its own ProgramData, so its log is the test's; the system's hosts file is restored afterwards.
// Under Wine, whose tasklist is a stub and whose taskkill lacks /T, working stand-ins take their
// place in the system folder for the duration of the test.
#include <gtest/gtest.h>

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "qv/helper_protocol.h"
#include "qv/utf.h"
#include "support/test_pipe_client.h"
#include "support/under_wine.h"
#include "support/wine_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::helper::testing::pipe_exchange;
using qv::helper::testing::TestPipeClient;
using qv::helper::testing::install_wine_stand_ins;
using qv::helper::testing::system_dir;

const std::string kOk = R"({"ok":true})";
const std::string kBad = R"({"ok":false,"error":"bad request"})";
const std::string kRefusal =
    R"({"ok":false,"error":"refused: the request did not come from the desktop app"})";
const std::string kPipe(qv::helper::kPipeName);

fs::path build_dir() {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(buf).parent_path();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Started {
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// Starts a program; `env` (a double-NUL-terminated block) replaces the environment when given.
Started start(const fs::path& exe, const std::wstring& args, HANDLE out = nullptr,
              const std::wstring* env = nullptr) {
  std::wstring cmd = L"\"" + exe.wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (out) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = out;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, out ? TRUE : FALSE,
                      CREATE_UNICODE_ENVIRONMENT, env ? const_cast<wchar_t*>(env->c_str()) : nullptr,
                      nullptr, &si, &pi))
    return {};
  CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// Runs a client to its end: its exit code and all it printed.
std::pair<DWORD, std::string> run_client_output(const fs::path& exe, const std::wstring& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  CreatePipe(&r, &w, &sa, 0);
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  Started p = start(exe, args, w);
  CloseHandle(w);
  std::string out;
  char buf[512];
  DWORD n = 0;
  while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(r);
  DWORD code = 99;
  if (p.process) {
    WaitForSingleObject(p.process, 60000);
    GetExitCodeProcess(p.process, &code);
    CloseHandle(p.process);
  }
  return {code, out};
}

// The same, with the first line it printed.
std::pair<DWORD, std::string> run_client(const fs::path& exe, const std::wstring& args) {
  auto [code, out] = run_client_output(exe, args);
  return {code, out.substr(0, out.find_first_of("\r\n"))};
}

// A request line as one command-line argument of the client.
std::wstring arg(const std::string& line) {
  std::wstring w = L"\"";
  for (wchar_t c : qv::to_wide(line)) {
    if (c == L'"') w += L'\\';
    w += c;
  }
  return w + L"\"";
}

bool running(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_TIMEOUT; }

std::vector<DWORD> children_of(DWORD pid) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    if (e.th32ParentProcessID == pid) out.push_back(e.th32ProcessID);
  CloseHandle(snap);
  return out;
}

class HelperPipe : public ::testing::Test {
 protected:
  static inline fs::path root, app, impostor, log_file, hosts_file;
  static inline std::string saved_hosts;
  static inline Started helper;

  static void SetUpTestSuite() {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    root = fs::path(tmp) / (L"qv-pipe-e2e-" + std::to_wstring(GetCurrentProcessId()));
    fs::remove_all(root);
    fs::create_directories(root / L"app");
    fs::create_directories(root / L"other");
    fs::copy_file(build_dir().parent_path() / L"bin" / L"qorva-helper.exe", root / L"app" / L"qorva-helper.exe");
    fs::path client = build_dir() / L"tests" / L"pipe_client" / L"qv-pipe-client.exe";
    app = root / L"app" / L"qorva-desktop.exe";
    impostor = root / L"other" / L"qorva-desktop.exe";
    fs::copy_file(client, app);
    fs::copy_file(client, impostor);
    log_file = root / L"pd" / L"Qorva" / L"helper.log";
    hosts_file = system_dir() / L"drivers" / L"etc" / L"hosts";
    saved_hosts = slurp(hosts_file);
    std::ofstream(hosts_file, std::ios::binary) << "127.0.0.1 localhost\n";
    if (qv::helper::testing::under_wine()) install_wine_stand_ins(true, build_dir() / L"tests" / L"pipe_client");

    std::wstring env;
    for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1) {
      std::wstring v = e;
      if (v.rfind(L"ProgramData=", 0) != 0) env += v + L'\0';
    }
    env += L"ProgramData=" + (root / L"pd").wstring() + L'\0';
    env += L'\0';
    helper = start(root / L"app" / L"qorva-helper.exe", L"run", nullptr, &env);
    pipe_exchange(kPipe, R"({"op":"ping"})", 20s);  // until it serves
  }

  static void TearDownTestSuite() {
    if (helper.process) {
      TerminateProcess(helper.process, 0);
      WaitForSingleObject(helper.process, 10000);
      CloseHandle(helper.process);
    }
    if (qv::helper::testing::under_wine()) install_wine_stand_ins(false, {});
    std::ofstream(hosts_file, std::ios::binary) << saved_hosts;
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static std::string from_app(const std::string& line) { return run_client(app, arg(line)).second; }
  static std::string from_impostor(const std::string& line) {
    return run_client(impostor, arg(line)).second;
  }
};

TEST_F(HelperPipe, AnswersPingFromAnyProgramAndRefusesMalformedRequests) {
  ASSERT_TRUE(helper.process);
  EXPECT_EQ(from_impostor(R"({"op":"ping"})"), kOk);
  EXPECT_EQ(from_app(R"({"x":[1,{}],"op":"ping"})"), kOk);
  const char* malformed[] = {
      R"({"op":"ping","op":"ping"})", R"({"op":"kill","pid":-0})", R"({"op":"kill","pid":5.0})",
      R"({"op":"kill","pid":5e0})", R"({"op":"kill","pid":"42"})", R"({"op":"kill","pid":7,"pid":7})",
      R"(["kill"])", R"(["kill",7,8])", R"(["install_update","C:\\x.msi"])",
      R"({"op":"ping"} trailing)", R"({"op":"write_hosts","domains":null})",
      R"({"op":"write_hosts","domains":["a.test",null]})", R"({"op":"Ping"})", "",
  };
  for (const char* line : malformed) EXPECT_EQ(pipe_exchange(kPipe, line), kBad) << line;
}

TEST_F(HelperPipe, KillsForTheAppOnlyAndNeverAProtectedProcess) {
  Started victim = start(impostor, L"--sleep 60000 --child");
  ASSERT_TRUE(victim.process);
  std::vector<DWORD> kids;
  for (int i = 0; i < 100 && kids.empty(); ++i, std::this_thread::sleep_for(50ms))
    kids = children_of(victim.pid);
  ASSERT_EQ(kids.size(), 1u);
  HANDLE kid = OpenProcess(SYNCHRONIZE, FALSE, kids[0]);
  const std::string kill = R"({"op":"kill","pid":)" + std::to_string(victim.pid) + "}";

  EXPECT_EQ(from_impostor(kill), kRefusal);
  EXPECT_TRUE(running(victim.process));
  EXPECT_EQ(from_app(kill), kOk);
  EXPECT_EQ(WaitForSingleObject(victim.process, 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(kid, 10000), WAIT_OBJECT_0) << "the child ends with its parent";
  CloseHandle(kid);
  CloseHandle(victim.process);

  EXPECT_EQ(from_app(R"({"op":"kill","pid":)" + std::to_string(helper.pid) + "}"),
            R"({"ok":false,"error":"refusing to terminate protected process 'qorva-helper.exe'"})");
  EXPECT_TRUE(running(helper.process));
  EXPECT_EQ(from_app(R"({"op":"kill","pid":0})"), R"({"ok":false,"error":"invalid pid"})");
  EXPECT_EQ(from_app(R"({"op":"ping"})"), kOk);
}

TEST_F(HelperPipe, RewritesTheHostsBlockForTheAppOnly) {
  const std::string before = slurp(hosts_file);
  EXPECT_EQ(from_impostor(R"({"op":"write_hosts","domains":["a.test"]})"), kRefusal);
  EXPECT_EQ(slurp(hosts_file), before);
  EXPECT_EQ(from_app(R"({"op":"write_hosts","domains":["WWW.A.test","b.test"]})"), kOk);
  EXPECT_EQ(slurp(hosts_file),
            "127.0.0.1 localhost\n"
            "# >>> qorva-desktop block start (managed \xe2\x80\x94 do not edit) >>>\n"
            "127.0.0.1 a.test\n127.0.0.1 www.a.test\n::1 a.test\n::1 www.a.test\n"
            "127.0.0.1 b.test\n127.0.0.1 www.b.test\n::1 b.test\n::1 www.b.test\n"
            "# <<< qorva-desktop block end <<<\n");
}

TEST_F(HelperPipe, ReadsAnUpdatePackageAndChecksItsSignature) {
  fs::path package = root / L"qorva-update-1.0.27.msi";
  std::ofstream(package, std::ios::binary) << "MSI";
  std::string line = qv::helper::encode_request(
      {qv::helper::Request::InstallUpdate{qv::from_wide(package.wstring()), "c2ln"}});
  EXPECT_EQ(from_app(line), R"({"ok":false,"error":"signature: Invalid encoding in minisign data"})");
  EXPECT_NE(slurp(log_file).find("install_update: refused: signature: Invalid encoding in minisign data"),
            std::string::npos);
}

// A client that holds half a request holds the one instance for half a second only: the app's
// request, which waits 2 s for a busy helper, is served.
TEST_F(HelperPipe, AHalfRequestDoesNotOutwaitTheApp) {
  Started half = start(impostor, L"--half 20000");
  ASSERT_TRUE(half.process);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_client(app, L"--wait 2000 " + arg(R"({"op":"write_hosts","domains":["half.test"]})")).second,
            kOk);
  EXPECT_NE(slurp(log_file).find("pipe: dropped a client that sent no request within 0.5 s"),
            std::string::npos);
  EXPECT_EQ(from_app(R"({"op":"write_hosts","domains":[]})"), kOk);
  TerminateProcess(half.process, 0);
  CloseHandle(half.process);
}

// A flood of refused requests of all four kinds from another program: the log grows by a few
// lines, the app is served right after, and once the limit lets the next refusal through, one
// line counts the refusals that were not logged one by one.
TEST_F(HelperPipe, AFloodOfRefusedRequestsKeepsTheLogSmall) {
  const std::uintmax_t before = fs::exists(log_file) ? fs::file_size(log_file) : 0;
  const std::string update = R"({"op":"install_update","path":"C:/x.msi","signature":"c2ln"})";
  std::string out = run_client_output(impostor, L"--flood 20000 " + arg(R"({"op":"kill","pid":1})") + L" " +
                                                    arg(R"({"op":"write_hosts","domains":["a.test"]})") +
                                                    L" " + arg(update) + L" " + arg(R"({"op":"kill")"))
                        .second;
  const auto flood_ended = std::chrono::steady_clock::now();
  out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
  EXPECT_EQ(out, "5000 " + kBad + "\n10000 " + kRefusal +
                     "\n5000 {\"ok\":false,\"error\":\"the request did not come from the desktop app\"}\n");
  const std::uintmax_t growth = fs::file_size(log_file) - before;
  std::printf("20000 refused requests grew helper.log by %ju bytes\n", growth);
  EXPECT_LT(growth, 65536u);
  EXPECT_EQ(from_app(R"({"op":"write_hosts","domains":[]})"), kOk);

  // Once the limit lets the next refusal through, a line tells how many install_update refusals
  // were not logged one by one; with those logged, they are the flood's 5000 and this last one.
  std::this_thread::sleep_until(flood_ended + 13s);
  from_impostor(update);
  std::istringstream since(slurp(log_file).substr(static_cast<std::size_t>(before)));
  const std::string single = "install_update: refused: the request did not come from the desktop app";
  const std::string count = "install_update: refused ";
  long singles = 0, counted = 0;
  for (std::string line; std::getline(since, line);) {
    if (line.ends_with(single)) ++singles;
    else if (std::size_t at = line.find(count);
             at != std::string::npos && line.ends_with("(too many to log each)"))
      counted += std::atol(line.c_str() + at + count.size());
  }
  EXPECT_EQ(singles + counted, 5001) << singles << " logged, " << counted << " counted";
  EXPECT_GT(counted, 0);
}

}  // namespace
