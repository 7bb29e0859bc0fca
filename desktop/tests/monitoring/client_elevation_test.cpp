// The elevated paths with the real program runner: this test program, copied first on the
// search path as the elevation program (pkexec on Linux, powershell.exe on Windows), records its
// arguments and then does what the elevation program would: runs the command it was given
// (Linux), or (Windows) runs its -Command text as PowerShell would, with the consent prompt
// accepted or declined, carrying out an inline PowerShell copy (-EncodedCommand) when accepted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "monitoring/helper_client.h"
#include "monitoring/hosts.h"
#include "qv/base64.h"
#include "qv/hosts_block.h"
#include "support/client_files.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "qv/utf.h"
#else
#include <unistd.h>
#endif

namespace {

using namespace qv;
using namespace qv::desktop;
namespace fs = std::filesystem;

using qv::desktop::testing::file_bytes;

// ---- the stand-in, before main ------------------------------------------------------------

std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
#ifdef _WIN32
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 1; i < n; ++i) out.push_back(from_wide(argv[i]));
  LocalFree(argv);
#else
  std::string all = file_bytes("/proc/self/cmdline");
  std::size_t start = 0;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  out.erase(out.begin());
#endif
  return out;
}

#ifdef _WIN32
// The single-quoted PowerShell string after `key` in `text` ('' stands for ').
std::optional<std::string> quoted_after(const std::string& text, const std::string& key) {
  std::size_t from = text.find(key + " '");
  if (from == std::string::npos) return std::nullopt;
  std::string value;
  for (std::size_t i = from + key.size() + 2; i < text.size(); ++i) {
    if (text[i] == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
      value += '\'';
      ++i;
    } else if (text[i] == '\'') {
      return value;
    } else {
      value += text[i];
    }
  }
  return std::nullopt;
}

// The elevated program, once consent is given: an inline PowerShell copy (-EncodedCommand) is
// carried out (exit 0, or 1 when the copy fails); anything else exits with QV_CLIENT_STANDIN_EXIT.
int run_elevated(const std::string& statement, int elevated_exit) {
  auto file = quoted_after(statement, "-FilePath");
  auto arguments = quoted_after(statement, "-ArgumentList");
  const std::string encoded_flag = "-EncodedCommand ";
  if (file != "powershell" || !arguments || arguments->find(encoded_flag) == std::string::npos) return elevated_exit;
  auto bytes = base64_decode(arguments->substr(arguments->find(encoded_flag) + encoded_flag.size()));
  std::u16string wide;
  for (std::size_t i = 0; bytes && i + 1 < bytes->size(); i += 2)
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                         (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
  std::string script = utf16_to_utf8(wide);
  auto from = quoted_after(script, "-LiteralPath");
  auto to = quoted_after(script, "-Destination");
  return from && to && CopyFileW(to_wide(*from).c_str(), to_wide(*to).c_str(), FALSE) ? 0 : 1;
}

// What the real PowerShell does with the -Command text for the statements that text is made of:
// "[$p = ]Start-Process …", "exit $p.ExitCode", "exit <n>", and "try { … } catch { … }" around
// them. Start-Process -Verb RunAs is the consent prompt. Declined (QV_CLIENT_STANDIN_DECLINE=1),
// that one statement fails and the script goes on with $p empty ("exit $p.ExitCode" is then
// exit 0); only -ErrorAction Stop turns the failure into one that ends the try block, or the
// whole script with exit code 1. Consented, $p holds the elevated program (with -PassThru).
struct PowerShellRun {
  bool declined = false;
  int elevated_exit = 0;
  std::optional<int> p_exit;  // $p.ExitCode; empty while $p is

  struct Flow {
    enum Kind { Next, Exit, Stopped } kind = Next;
    int code = 0;
  };

  // The statements of `text`, split at the semicolons outside quotes and braces.
  static std::vector<std::string> statements(const std::string& text) {
    std::vector<std::string> out(1);
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
      if (c == '\'') quoted = !quoted;  // '' inside a string toggles twice
      if (!quoted && c == '{') ++depth;
      if (!quoted && c == '}') --depth;
      if (!quoted && depth == 0 && c == ';') {
        out.emplace_back();
        continue;
      }
      out.back() += c;
    }
    for (auto& st : out) {
      st.erase(0, st.find_first_not_of(' '));
      st.erase(st.find_last_not_of(' ') + 1);
    }
    std::erase(out, std::string());
    return out;
  }

  // The text between the brace that opens at `open` and the one that closes it.
  static std::string block(const std::string& text, std::size_t open, std::size_t& after) {
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < text.size(); ++i) {
      if (text[i] == '\'') quoted = !quoted;
      if (quoted) continue;
      if (text[i] == '{') ++depth;
      if (text[i] == '}' && --depth == 0) {
        after = i + 1;
        return text.substr(open + 1, i - open - 1);
      }
    }
    after = text.size();
    return {};
  }

  Flow run(const std::string& text) {
    for (const std::string& st : statements(text)) {
      Flow f = statement(st);
      if (f.kind != Flow::Next) return f;
    }
    return {};
  }

  Flow statement(const std::string& st) {
    if (st.rfind("try {", 0) == 0) {
      std::size_t after = 0;
      std::string body = block(st, st.find('{'), after);
      std::size_t handler_at = st.find("catch {", after);
      if (handler_at == std::string::npos) return unknown(st);
      std::string handler = block(st, st.find('{', handler_at), after);
      Flow f = run(body);
      return f.kind == Flow::Stopped ? run(handler) : f;
    }
    bool assigns = st.rfind("$p = ", 0) == 0;
    std::string call = assigns ? st.substr(5) : st;
    if (call.rfind("Start-Process ", 0) == 0) {
      if (declined) {
        if (call.find("-ErrorAction Stop") != std::string::npos) return {Flow::Stopped, 1};
        if (assigns) p_exit.reset();
        return {};
      }
      int code = run_elevated(call, elevated_exit);
      if (assigns) p_exit = call.find("-PassThru") != std::string::npos ? std::optional<int>(code) : std::nullopt;
      return {};
    }
    if (st == "exit $p.ExitCode") return {Flow::Exit, p_exit.value_or(0)};
    if (st.rfind("exit ", 0) == 0) return {Flow::Exit, std::atoi(st.c_str() + 5)};
    return unknown(st);
  }

  static Flow unknown(const std::string& st) {
    std::fprintf(stderr, "powershell stand-in: no such statement: %s\n", st.c_str());
    return {Flow::Exit, 99};
  }
};
#endif

int run_as_stand_in() {
  const char* log = std::getenv("QV_CLIENT_STANDIN_LOG");
  if (!log || !*log) return 0;
  std::vector<std::string> args = own_arguments();
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    for (const auto& a : args) out << a << '\n';
  }
  const char* code = std::getenv("QV_CLIENT_STANDIN_EXIT");
  int exit_code = code ? std::atoi(code) : 0;
  const char* decline = std::getenv("QV_CLIENT_STANDIN_DECLINE");
  bool declined = decline && std::string(decline) == "1";
#ifdef _WIN32
  // powershell -NoProfile -Command "<script>"; the script's outcome is the exit code.
  PowerShellRun ps;
  ps.declined = declined;
  ps.elevated_exit = exit_code;
  PowerShellRun::Flow f = ps.run(args.size() > 2 ? args[2] : std::string());
  std::_Exit(f.kind == PowerShellRun::Flow::Next ? 0 : f.code);
#else
  // pkexec <program> <args...>: a dismissed authentication prompt is pkexec's 126; otherwise the
  // program runs (a non-zero QV_CLIENT_STANDIN_EXIT stands for a failed one).
  if (declined) std::_Exit(126);
  if (exit_code == 0 && !args.empty() && args[0] != "--stand-in-only") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  std::_Exit(exit_code);
#endif
}

const int kStandIn = run_as_stand_in();

// ---- the tests ----------------------------------------------------------------------------

class ClientElevation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "Q'1 reports");
    fs::create_directories(dir / "tmp");
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    fs::copy_file(self, dir / "bin" / "powershell.exe");
    const char* sep = ";";
#else
    fs::copy_file(fs::read_symlink("/proc/self/exe"), dir / "bin" / "pkexec");
    const char* sep = ":";
#endif
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    set_env("PATH", (dir / "bin").string() + sep + old_path);
    set_env("QV_CLIENT_STANDIN_LOG", log().string());
    set_env("QV_CLIENT_STANDIN_EXIT", "0");
    set_env("QV_CLIENT_STANDIN_DECLINE", "0");
  }
  void TearDown() override {
    set_env("PATH", old_path);
    set_env("QV_CLIENT_STANDIN_LOG", "");
    set_env("QV_CLIENT_STANDIN_DECLINE", "0");
  }
  static void set_env(const std::string& k, const std::string& v) {
#ifdef _WIN32
    SetEnvironmentVariableW(to_wide(k).c_str(), to_wide(v).c_str());
    _putenv_s(k.c_str(), v.c_str());
#else
    ::setenv(k.c_str(), v.c_str(), 1);
#endif
  }
  fs::path log() const { return dir / "standin.log"; }
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(file_bytes(log()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  HelperInstallPorts install_ports() {
    HelperInstallPorts p = system_helper_install_ports();
    p.request = [](const helper::Request&) { return HelperReply(); };
    p.current_exe = [this] { return ((dir / "Q'1 reports") / "qorva-desktop").string(); };
    return p;
  }
  fs::path helper_beside() const { return dir / "Q'1 reports" / install_ports_name(); }
  static std::string install_ports_name() { return system_helper_install_ports().helper_file_name; }

  qv::desktop::testing::ScratchFolder scratch{"qv-client-elev-"};
  const fs::path dir = scratch.path;
  std::string old_path;
};

TEST_F(ClientElevation, HelperInstallation) {
  HelperInstallPorts ports = install_ports();
  // Missing beside the program: nothing is started.
  Status s = install_privileged_helper_with(ports);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "helper binary not found at " + helper_beside().string());
  EXPECT_FALSE(fs::exists(log()));

  std::ofstream(helper_beside()) << "helper";
  // The prompt declined: Windows PowerShell fails the Start-Process statement alone and would
  // run on to the end of the script.
  set_env("QV_CLIENT_STANDIN_DECLINE", "1");
  s = install_privileged_helper_with(ports);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "elevation was cancelled or failed");
#ifdef _WIN32
  // The path reaches PowerShell whole, its single quote doubled.
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "-NoProfile", "-Command",
                          "try { $p = Start-Process -FilePath '" +
                              (dir / "Q''1 reports" / "qorva-helper.exe").string() +
                              "' -ArgumentList 'install' -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                              "-ErrorAction Stop; exit $p.ExitCode } catch { exit 1 }"}));
#else
  EXPECT_EQ(logged(), (std::vector<std::string>{helper_beside().string(), "install"}));
#endif

  // Accepted, and the elevated run fails.
  set_env("QV_CLIENT_STANDIN_DECLINE", "0");
  set_env("QV_CLIENT_STANDIN_EXIT", "1");
  s = install_privileged_helper_with(ports);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "elevation was cancelled or failed");

  fs::remove(log());
  set_env("QV_CLIENT_STANDIN_EXIT", "0");
#ifndef _WIN32
  // The stand-in runs what it was given: a helper that exits 0.
  fs::remove(helper_beside());
  fs::create_symlink("/bin/true", helper_beside());
#endif
  EXPECT_TRUE(install_privileged_helper_with(ports));

  ports.elevated_install = [](const std::string& h) { return ProgramCall{"qv-absent-program", {h}}; };
  s = install_privileged_helper_with(ports);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "qv-absent-program: program not found");
}

TEST_F(ClientElevation, HostsFallbackCopiesTheNewText) {
  HostsWritePorts ports = system_hosts_write_ports();
  ports.request = [](const helper::Request&) { return HelperReply(); };
  const fs::path hosts = dir / "hosts";
  ports.hosts_path = [hosts] { return hosts.string(); };
  ports.temp_dir = [this] { return dir / "tmp"; };
  std::ofstream(hosts, std::ios::binary) << "127.0.0.1 localhost\r\n";
  ASSERT_TRUE(write_hosts_block_with(ports, {"WWW.Blocked.test/x"}));
  EXPECT_EQ(file_bytes(hosts), "127.0.0.1 localhost\n" + std::string(kHostsBlockStart) +
                              "\n127.0.0.1 blocked.test\n127.0.0.1 www.blocked.test\n::1 blocked.test\n"
                              "::1 www.blocked.test\n" + std::string(kHostsBlockEnd) + "\n");
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));

  // Consent refused: the file stays as it is and both files are gone.
  set_env("QV_CLIENT_STANDIN_DECLINE", "1");
  const std::string before = file_bytes(hosts);
  Status s = write_hosts_block_with(ports, {"other.test"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "elevation was cancelled or failed");
  EXPECT_EQ(file_bytes(hosts), before);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
