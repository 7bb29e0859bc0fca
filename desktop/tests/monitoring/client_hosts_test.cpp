// Reading the managed hosts block, and the hosts writer: the helper first, its refusal final,
// and the elevated fallback's files, texts and clean-up with the system's pieces faked.
#include <gtest/gtest.h>

#include "monitoring/hosts.h"
#include "qv/hosts_block.h"
#include "support/client_files.h"

namespace {

using namespace qv;
using namespace qv::desktop;
namespace fs = std::filesystem;
using helper::Request;
using helper::Response;

const std::string kStart(kHostsBlockStart);
const std::string kEnd(kHostsBlockEnd);

std::string block_of(const std::string& d) {
  return "127.0.0.1 " + d + "\n127.0.0.1 www." + d + "\n::1 " + d + "\n::1 www." + d + "\n";
}

TEST(ClientHostsRead, BlockDomains) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string text;
    V expected;
  };
  const Case cases[] = {
      {"no block", "127.0.0.1 localhost\n127.0.0.1 a.test\n", {}},
      {"one domain's four lines", "x\n" + kStart + "\n" + block_of("a.test") + kEnd + "\n", {"a.test"}},
      {"byte order, upper case first", kStart + "\n127.0.0.1 z.test\n127.0.0.1 b.test\n127.0.0.1 B.test\n" + kEnd,
       {"B.test", "b.test", "z.test"}},
      {"indented markers with CR LF", "  \t" + kStart + "  \r\n127.0.0.1 a.test\r\n\t" + kEnd + " \r\n", {"a.test"}},
      {"hyphen in place of the em dash",
       "# >>> qorva-desktop block start (managed - do not edit) >>>\n127.0.0.1 a.test\n" + kEnd, {}},
      {"marker in another case", "# >>> QORVA-desktop block start (managed — do not edit) >>>\n127.0.0.1 a.test\n", {}},
      {"end marker above the start", kEnd + "\n" + kStart + "\n127.0.0.1 a.test\n" + kEnd + "\n", {}},
      {"only the first block",
       kStart + "\n127.0.0.1 a.test\n" + kEnd + "\n" + kStart + "\n127.0.0.1 b.test\n" + kEnd + "\n", {"a.test"}},
      {"no end marker: to the end of the file", kStart + "\n127.0.0.1 a.test\n\n127.0.0.1 b.test", {"a.test", "b.test"}},
      {"address alone, fields and a comment",
       kStart + "\n127.0.0.1\n127.0.0.1   c.test   # blocked\n127.0.0.10 d.test\n" + kEnd, {"c.test", "d.test"}},
      {"upper-case WWW kept as it is", kStart + "\n127.0.0.1 WWW.Example.TEST\n" + kEnd, {"WWW.Example.TEST"}},
      {"www. removed once", kStart + "\n127.0.0.1 www.www.e.test\n" + kEnd, {"www.e.test"}},
      {"after a byte-order mark", "\xEF\xBB\xBF" + kStart + "\n127.0.0.1 a.test\n" + kEnd, {"a.test"}},
  };
  for (const Case& c : cases) EXPECT_EQ(hosts_block_domains(c.text), c.expected) << c.what;
}

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir / "tmp"); }
  static void put(const fs::path& p, const std::string& bytes) { qv::desktop::testing::put_file(p, bytes); }
  static std::string get(const fs::path& p) { return qv::desktop::testing::file_bytes(p); }
  qv::desktop::testing::ScratchFolder scratch{"qv-client-hosts-"};
  const fs::path dir = scratch.path;
};

using ClientHostsFile = TempFolder;

TEST_F(ClientHostsFile, UnreadableFilesReadAsNoBlock) {
  EXPECT_TRUE(read_hosts_block_at((dir / "missing").string()).empty());
  put(dir / "latin1", kStart + "\n# caf\xE9\n127.0.0.1 a.test\n" + kEnd + "\n");
  EXPECT_TRUE(read_hosts_block_at((dir / "latin1").string()).empty());
  put(dir / "good", kStart + "\n127.0.0.1 a.test\n" + kEnd + "\n");
  EXPECT_EQ(read_hosts_block_at((dir / "good").string()), std::vector<std::string>{"a.test"});
}

// The writer with a scripted helper reply and elevation; the files are real, in a test folder.
class ClientHostsWrite : public TempFolder {
 protected:
  HelperReply reply;
  std::vector<Request> sent;
  std::vector<ProgramCall> runs;
  Result<int> run_result = 0;
  bool windows = true;
  // What the elevated run saw: the temporary file's text and every file in the temporary folder.
  std::string seen_tmp;
  std::vector<std::string> seen_files;
  bool copy_on_run = true;

  fs::path hosts() const { return dir / "hosts"; }
  fs::path tmp_file() const { return dir / "tmp" / "qorva_hosts.tmp"; }

  HostsWritePorts ports() {
    HostsWritePorts p;
    p.request = [this](const Request& r) {
      sent.push_back(r);
      return reply;
    };
    p.hosts_path = [this] { return hosts().string(); };
    p.temp_dir = [this] { return dir / "tmp"; };
    p.elevated_call = [this](const fs::path& target, const std::string& h) {
      if (windows) return powershell_hosts_copy_call(target.string(), h);
      return ProgramCall{"pkexec", {"/bin/cp", "--", target.string(), h}};
    };
    p.run = [this](const ProgramCall& c) {
      runs.push_back(c);
      seen_tmp = get(tmp_file());
      seen_files.clear();
      for (const auto& e : fs::directory_iterator(dir / "tmp")) seen_files.push_back(e.path().filename().string());
      if (copy_on_run && run_result && *run_result == 0) put(hosts(), seen_tmp);
      return run_result;
    };
    return p;
  }
};

TEST_F(ClientHostsWrite, HelperAnswersAreFinal) {
  const std::vector<std::string> domains = {"A.test", "a.test", "https://b.test/x", " ", "nodot"};
  struct Case {
    HelperReply reply;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {Response{true, "ignored"}, ""},
      {Response{false, "hosts write: Access is denied. (os error 5)"}, "hosts write: Access is denied. (os error 5)"},
      {Response{false, std::nullopt}, "helper request failed"},
  };
  put(hosts(), "127.0.0.1 localhost\n");
  for (const Case& c : cases) {
    sent.clear();
    runs.clear();
    reply = c.reply;
    Status s = write_hosts_block_with(ports(), domains);
    EXPECT_EQ(s.ok(), c.error.empty());
    if (!s) EXPECT_EQ(s.error(), c.error);
    // The list goes to the helper as received; nothing else is tried.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], Request{Request::WriteHosts{domains}});
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(fs::exists(tmp_file()));
  }
  EXPECT_EQ(get(hosts()), "127.0.0.1 localhost\n");
}

TEST_F(ClientHostsWrite, FallbackRewritesTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> old_text;  // nullopt: no hosts file
    std::vector<std::string> domains;
    std::string expected;
  };
  const std::string a = kStart + "\n" + block_of("a.test") + kEnd + "\n";
  const Case cases[] = {
      {"normalised, repeats dropped at the first position",
       "127.0.0.1 localhost\n",
       {"HTTPS://WWW.A.TEST:8443/path", "b.test", "https://http://a.test", "www.www.c.test", "nodot", "a b.test", "  "},
       "127.0.0.1 localhost\n" + kStart + "\n" + block_of("a.test") + block_of("b.test") + block_of("www.c.test") +
           kEnd + "\n"},
      {"CR LF file and trailing blank lines", "127.0.0.1 localhost\r\n# note\r\n\r\n\r\n", {"a.test"},
       "127.0.0.1 localhost\n# note\n" + a},
      {"empty list removes the block", "x\n" + a, {}, "x\n"},
      {"only unusable entries", "x\n" + a, {"", "host"}, "x\n"},
      {"two blocks and a lone end marker become one block at the end",
       "one\n" + a + "two\n" + kEnd + "\nthree\n" + kStart + "\n127.0.0.1 z.test\n" + kEnd + "\n", {"a.test"},
       "one\ntwo\nthree\n" + a},
      {"start marker without an end", "one\n" + kStart + "\n127.0.0.1 z.test\nkept? no\n", {"a.test"}, "one\n" + a},
      {"no hosts file", std::nullopt, {"a.test"}, "\n" + a},
  };
  for (const Case& c : cases) {
    fs::remove(hosts());
    if (c.old_text) put(hosts(), *c.old_text);
    runs.clear();
    Status s = write_hosts_block_with(ports(), c.domains);
    ASSERT_TRUE(s) << c.what << ": " << s.error();
    EXPECT_EQ(seen_tmp, c.expected) << c.what;
    EXPECT_EQ(get(hosts()), c.expected) << c.what;
    ASSERT_EQ(runs.size(), 1u);
    // The commands run inline: the new text's file is the only file the elevated run reads.
    EXPECT_EQ(runs[0], powershell_hosts_copy_call(tmp_file().string(), hosts().string()));
    EXPECT_EQ(seen_files, std::vector<std::string>{"qorva_hosts.tmp"}) << c.what;
    EXPECT_FALSE(fs::exists(tmp_file()));
  }
}

TEST_F(ClientHostsWrite, FallbackFailures) {
  put(hosts(), "127.0.0.1 localhost\n");
  struct Case {
    const char* what;
    Result<int> run;
    std::string error_prefix;
    bool tmp_left;
  };
  const Case cases[] = {
      {"consent refused, or the elevated copy failed", 1, "elevation was cancelled or failed", false},
      {"PowerShell missing", Result<int>(err("program not found")), "powershell: program not found", false},
  };
  for (const Case& c : cases) {
    run_result = c.run;
    Status s = write_hosts_block_with(ports(), {"a.test"});
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error(), c.error_prefix) << c.what;
    EXPECT_EQ(fs::exists(tmp_file()), c.tmp_left) << c.what;
    EXPECT_EQ(get(hosts()), "127.0.0.1 localhost\n") << c.what;
  }

  // The temporary folder is missing.
  run_result = 0;
  runs.clear();
  fs::remove_all(dir / "tmp");
  Status s = write_hosts_block_with(ports(), {"a.test"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("temp write: ", 0), 0u) << s.error();
  EXPECT_TRUE(runs.empty());
  fs::create_directories(dir / "tmp");

  // A hosts file that is not UTF-8 is left alone.
  put(hosts(), "# caf\xE9\n127.0.0.1 localhost\n");
  s = write_hosts_block_with(ports(), {"a.test"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().rfind("hosts read: ", 0), 0u) << s.error();
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(fs::exists(tmp_file()));
}

TEST_F(ClientHostsWrite, FallbackOnLinuxCopiesWithPkexec) {
  windows = false;
  put(hosts(), "127.0.0.1 localhost\n");
  ASSERT_TRUE(write_hosts_block_with(ports(), {"a.test"}));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (ProgramCall{"pkexec", {"/bin/cp", "--", tmp_file().string(), hosts().string()}}));
  EXPECT_FALSE(fs::exists(tmp_file()));
  EXPECT_EQ(get(hosts()), "127.0.0.1 localhost\n" + kStart + "\n" + block_of("a.test") + kEnd + "\n");
}

TEST(ClientHostsElevation, InlinePowerShellCopy) {
  // PowerShell reads -EncodedCommand as Base64 of UTF-16LE.
  struct Encoded {
    std::string script, value;
  } encoded[] = {{"dir", "ZABpAHIA"}, {"\u00E9", "6QA="}, {"\U0001F600", "PdgA3g=="}, {"", ""}};
  for (const auto& e : encoded) EXPECT_EQ(powershell_encoded_command(e.script), e.value) << e.script;

  // Paths with quotes and %: quoted for PowerShell, nothing read as a variable or a batch escape.
  const std::string tmp = "C:\\Users\\O'Brien\\AppData\\Local\\Temp\\100%\\qorva_hosts.tmp";
  const std::string hosts = "C:\\Windows\\System32\\drivers\\etc\\hosts";
  EXPECT_EQ(hosts_copy_script(tmp, hosts),
            "try { Copy-Item -LiteralPath 'C:\\Users\\O''Brien\\AppData\\Local\\Temp\\100%\\qorva_hosts.tmp' "
            "-Destination 'C:\\Windows\\System32\\drivers\\etc\\hosts' -Force -ErrorAction Stop } "
            "catch { exit 1 }; ipconfig /flushdns | Out-Null; exit 0");
  ProgramCall call = powershell_hosts_copy_call(tmp, hosts);
  EXPECT_EQ(call, powershell_run_elevated("powershell",
                                          "-NoProfile -NonInteractive -EncodedCommand " +
                                              powershell_encoded_command(hosts_copy_script(tmp, hosts))));
}

}  // namespace
