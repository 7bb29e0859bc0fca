// The helper pipe client against a scripted connection: what it writes, how it reads the reply
// into a Response or no reply, the outcome reading, and the elevated installation's steps.
#include <gtest/gtest.h>

#include <deque>

#include <fmt/format.h>

#include "monitoring/helper_client.h"

namespace {

using namespace qv;
using namespace qv::desktop;
using helper::Request;
using helper::Response;

// A connection that takes at most `write_limit` bytes per write and answers reads from a script
// of chunks; an empty script reads as the end of the connection.
struct Script {
  std::string written;
  // One entry per write that was accepted; a write refused through fail_writes leaves none.
  std::vector<std::size_t> write_sizes;
  // The default sets no limit, so each write is taken whole.
  std::size_t write_limit = SIZE_MAX;
  bool fail_writes = false;
  // Each read hands out one chunk, so the chunk borders decide where the client sees its input
  // cut.
  std::deque<std::string> chunks;
  // Counts each call, including those that find the script empty.
  std::size_t reads = 0;
  // Set when the connection is destroyed, which is how the tests see that the client let go of it.
  bool closed = false;
  // Set as soon as the connector is called, so it stays false when a request is turned down before
  // connecting.
  bool opened = false;
};

// Keeps only a reference to the Script, which must outlive the connection. What happened can
// therefore still be read from the Script after the exchange has destroyed the connection.
class ScriptedConnection final : public HelperConnection {
 public:
  explicit ScriptedConnection(Script& s) : s_(s) {}
  ~ScriptedConnection() override { s_.closed = true; }
  std::size_t write(std::string_view bytes) override {
    // Zero bytes taken is how a connection reports a failed write.
    if (s_.fail_writes) return 0;
    std::size_t n = std::min(bytes.size(), s_.write_limit);
    s_.written.append(bytes.substr(0, n));
    s_.write_sizes.push_back(n);
    return n;
  }
  std::size_t read(char* buffer, std::size_t max) override {
    ++s_.reads;
    if (s_.chunks.empty()) return 0;
    std::string& c = s_.chunks.front();
    // The whole chunk is dropped after the read, so one larger than the caller's buffer would
    // silently lose its tail. This check makes such a script fail the test.
    EXPECT_LE(c.size(), max);
    std::size_t n = std::min(c.size(), max);
    c.copy(buffer, n);
    s_.chunks.pop_front();
    return n;
  }

 private:
  Script& s_;
};

// Ignores the deadline and captures the script by reference, so the connector must not be used
// after the script is gone.
HelperConnector connector(Script& s) {
  return [&s](HelperDeadline) -> std::unique_ptr<HelperConnection> {
    s.opened = true;
    return std::make_unique<ScriptedConnection>(s);
  };
}

// Runs one exchange over the given chunks and also checks, for good and bad replies alike, that
// the connection is already closed when helper_exchange returns.
HelperReply exchange_with(std::deque<std::string> chunks, const Request& r = kPingRequest) {
  Script s;
  s.chunks = std::move(chunks);
  HelperReply reply = helper_exchange(connector(s), r);
  EXPECT_TRUE(s.closed);
  return reply;
}

TEST(ClientHelperExchange, RepliesReadAsResponsesOrNone) {
  const HelperReply none;
  const HelperReply done = Response{true, std::nullopt};
  struct Case {
    const char* what;
    std::deque<std::string> chunks;
    HelperReply expected;
  };
  // A reply is an object or a two-element array read by position, ok first and error second. So
  // [false,"busy"] is a refusal with the text "busy", while [true] lacks its second element and
  // counts as no reply. An object may omit error but not ok.
  const Case cases[] = {
      {"plain ok", {"{\"ok\":true}\n"}, done},
      {"ok with an error text", {"{\"ok\":true,\"error\":\"x\"}\n"}, Response{true, "x"}},
      {"refusal", {"{\"ok\":false,\"error\":\"hosts write: denied\"}\n"}, Response{false, "hosts write: denied"}},
      {"no line feed, then closed", {"{\"ok\":true}"}, done},
      {"only the first line", {"{\"ok\":true}\n{\"ok\":false}\n"}, done},
      {"CR LF", {"{\"ok\":true}\r\n"}, done},
      {"Unicode white space around", {"\xC2\xA0{\"ok\":true}\xE3\x80\x80\n"}, done},
      {"extra members", {"{\"v\":[1,{\"a\":null}],\"ok\":false,\"error\":null}\n"}, Response{false, std::nullopt}},
      {"array of true and null", {"[true,null]\n"}, done},
      {"array of false and a text", {"[false,\"busy\"]\n"}, Response{false, "busy"}},
      {"line split over reads", {"{\"ok\"", ":tr", "ue}\n"}, done},
      {"nothing before the end", {}, none},
      {"white space only", {" \t\n"}, none},
      {"empty first line", {"\n{\"ok\":true}\n"}, none},
      {"text after the value", {"{\"ok\":true} x\n"}, none},
      {"ok as a string", {"{\"ok\":\"true\"}\n"}, none},
      {"ok as a number", {"{\"ok\":1}\n"}, none},
      {"ok missing", {"{\"error\":\"x\"}\n"}, none},
      {"ok repeated", {"{\"ok\":true,\"ok\":true}\n"}, none},
      {"array holding only true", {"[true]\n"}, none},
      {"a bare value", {"true\n"}, none},
      {"malformed", {"{\"ok\":tru\n"}, none},
  };
  for (const Case& c : cases) EXPECT_EQ(exchange_with(c.chunks), c.expected) << c.what;
}

TEST(ClientHelperExchange, ReadsStopAtTheFirstLineFeed) {
  Script s;
  s.chunks = {"{\"ok\":true}\n", "never read"};
  EXPECT_TRUE(helper_exchange(connector(s), kPingRequest));
  // A client that read on after the complete line would take the second chunk and raise the count
  // to 2.
  EXPECT_EQ(s.reads, 1u);
}

TEST(ClientHelperExchange, LongRepliesAndSplitCharacters) {
  // More than one read's worth: the error text is put together from several reads.
  std::string long_error(3000, 'e');
  std::string reply = "{\"ok\":false,\"error\":\"" + long_error + "\"}\n";
  std::deque<std::string> chunks;
  // The reply has 21 bytes before the error text, 3000 in it and 3 after, 3024 in all, so it
  // arrives as chunks of 1024, 1024 and 976 bytes.
  for (std::size_t i = 0; i < reply.size(); i += 1024) chunks.push_back(reply.substr(i, 1024));
  EXPECT_EQ(exchange_with(chunks), (Response{false, long_error}));

  // "é" (C3 A9) and "€" (E2 82 AC) cut between two reads: one U+FFFD for the lead part, one for
  // each continuation byte of the next read.
  const std::string fffd = "\xEF\xBF\xBD";
  // These results hold only if each read is decoded by itself. C3 at the end of the first read
  // becomes one U+FFFD and A9 at the start of the next another, so the "é" is not joined up again.
  EXPECT_EQ(exchange_with({"{\"ok\":false,\"error\":\"a\xC3", "\xA9z\"}\n"}),
            (Response{false, "a" + fffd + fffd + "z"}));
  // E2 82 is one unfinished character and gives a single U+FFFD, not one per byte; the lone AC
  // gives the second.
  EXPECT_EQ(exchange_with({"{\"ok\":false,\"error\":\"\xE2\x82", "\xAC\"}\n"}),
            (Response{false, fffd + fffd}));
}

TEST(ClientHelperExchange, RequestsAsWritten) {
  struct Case {
    Request request;
    std::string json;
  };
  // The largest pid is 2^64 - 1 and must keep all its digits, which a detour through a double
  // would lose. Domains go out as given: case, spaces, order and duplicates are kept. Control
  // characters below 0x20 are escaped, while 0x7f and non-ASCII text are written as they are.
  const Case cases[] = {
      {kPingRequest, R"({"op":"ping"})"},
      {Request{Request::Kill{0}}, R"({"op":"kill","pid":0})"},
      {Request{Request::Kill{18446744073709551615ull}}, R"({"op":"kill","pid":18446744073709551615})"},
      {Request{Request::WriteHosts{{}}}, R"({"op":"write_hosts","domains":[]})"},
      {Request{Request::WriteHosts{{"A.test", " a.test", "é/\x7f", "a.test"}}},
       "{\"op\":\"write_hosts\",\"domains\":[\"A.test\",\" a.test\",\"\xC3\xA9/\x7f\",\"a.test\"]}"},
      {Request{Request::InstallUpdate{"C:\\Users\\Q\"1\\qorva-update-1.0.27.msi", "c2ln\b\t\n\f\r\x01"}},
       R"({"op":"install_update","path":"C:\\Users\\Q\"1\\qorva-update-1.0.27.msi","signature":"c2ln\b\t\n\f\r\u0001"})"},
  };
  for (const Case& c : cases) {
    Script s;
    s.chunks = {"{\"ok\":true}\n"};
    EXPECT_TRUE(helper_exchange(connector(s), c.request));
    // The JSON text in one write, the line feed in a write of its own.
    ASSERT_EQ(s.write_sizes.size(), 2u) << c.json;
    EXPECT_EQ(s.written, c.json + "\n");
    // With no write limit set, a size of 1 here means the line feed was not joined to the JSON
    // text.
    EXPECT_EQ(s.write_sizes[1], 1u);
  }
}

TEST(ClientHelperExchange, PartialWritesGoOn) {
  Script s;
  // The JSON text has 22 bytes, so it needs five writes (5, 5, 5, 5 and 2) before the line feed. A
  // client that ignored the returned count would lose text.
  s.write_limit = 5;
  s.chunks = {"{\"ok\":true}\n"};
  EXPECT_TRUE(helper_exchange(connector(s), Request{Request::Kill{42}}));
  EXPECT_EQ(s.written, "{\"op\":\"kill\",\"pid\":42}\n");
}

TEST(ClientHelperExchange, FailuresGiveNoReply) {
  // The pipe cannot be opened.
  EXPECT_FALSE(helper_exchange([](HelperDeadline) { return std::unique_ptr<HelperConnection>(); },
                               kPingRequest));

  // A write that takes nothing: nothing is read and the connection is closed.
  Script s;
  s.fail_writes = true;
  // A good reply is waiting, so the missing reply below can only come from the failed write.
  s.chunks = {"{\"ok\":true}\n"};
  EXPECT_FALSE(helper_exchange(connector(s), kPingRequest));
  EXPECT_EQ(s.reads, 0u);
  EXPECT_TRUE(s.closed);
}

TEST(ClientHelperExchange, RequestsLongerThanTheHelperReadsAreRefusedUnsent) {
  // A hosts list sized so that its request line, line feed included, has the given length.
  auto request_of = [](std::size_t line_bytes) {
    // {"op":"write_hosts","domains":["aaa…"]} and a line feed.
    const std::size_t frame = std::string(R"({"op":"write_hosts","domains":[""]})").size() + 1;
    // The frame is 35 bytes of JSON plus the line feed, 36 in all; a line of 900000 bytes thus
    // gets 899964 letters. The letter "a" needs no escape, so each one adds exactly one byte. The
    // length must be at least the frame's, or the subtraction wraps around.
    return Request{Request::WriteHosts{{std::string(line_bytes - frame, 'a')}}};
  };
  struct Case {
    std::size_t line_bytes;
    bool sent;
  } cases[] = {{helper::kMaxRequestText, true}, {helper::kMaxRequestText + 1, false}, {900000, false}};
  // The first two cases sit on either side of the limit: a line of exactly kMaxRequestText bytes
  // is still sent, and one byte more is refused.
  for (const Case& c : cases) {
    Script s;
    s.chunks = {"{\"ok\":true}\n"};
    HelperReply reply = helper_exchange(connector(s), request_of(c.line_bytes));
    // For a refused request the connector must not even be called, so the length is checked before
    // the pipe is opened.
    EXPECT_EQ(s.opened, c.sent) << c.line_bytes;
    ASSERT_TRUE(reply) << c.line_bytes << ": a long request is not a missing helper";
    if (c.sent) {
      EXPECT_EQ(s.written.size(), c.line_bytes);
      EXPECT_EQ(*reply, Response::success());
    } else {
      // The length in the message counts the line feed too, as the limit does.
      EXPECT_EQ(*reply, Response::failure(fmt::format(
                            "the request is too long for the helper ({} bytes; it reads at most {})",
                            c.line_bytes, helper::kMaxRequestText)));
    }
  }
}

TEST(ClientHelperOutcome, ReadingOfReplies) {
  struct Case {
    HelperReply reply;
    HelperOutcome::Kind kind;
    std::string message;
  };
  // No reply means Unavailable, which callers can tell from a helper that refused. An error text
  // beside ok true is dropped. An empty error text stays empty; only an absent one is replaced by
  // the general message.
  const Case cases[] = {
      {std::nullopt, HelperOutcome::Kind::Unavailable, ""},
      {Response{true, "ignored"}, HelperOutcome::Kind::Done, ""},
      {Response{false, "refusing to terminate protected process 'x'"}, HelperOutcome::Kind::Refused,
       "refusing to terminate protected process 'x'"},
      {Response{false, ""}, HelperOutcome::Kind::Refused, ""},
      {Response{false, std::nullopt}, HelperOutcome::Kind::Refused, "helper request failed"},
  };
  for (const Case& c : cases) {
    HelperOutcome o = outcome_of(c.reply);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.message, c.message);
  }
}

TEST(ClientHelperInstall, PowerShellCommandText) {
  // The elevated program's exit code comes back as PowerShell's; a failed Start-Process (a
  // declined prompt) ends in the catch.
  ProgramCall call = powershell_run_elevated("C:\\Program Files\\Q'1 reports\\qorva-helper.exe", "install");
  EXPECT_EQ(call, (ProgramCall{"powershell",
                               {"-NoProfile", "-Command",
                                "try { $p = Start-Process -FilePath 'C:\\Program Files\\Q''1 reports\\qorva-helper.exe' "
                                "-ArgumentList 'install' -Verb RunAs -WindowStyle Hidden -Wait -PassThru "
                                "-ErrorAction Stop; exit $p.ExitCode } catch { exit 1 }"}}));
  // Without an argument the -ArgumentList part is left out altogether. Index 2 is the script,
  // after -NoProfile and -Command.
  EXPECT_EQ(powershell_run_elevated("C:\\T\\a'b.exe", std::nullopt).args[2],
            "try { $p = Start-Process -FilePath 'C:\\T\\a''b.exe' -Verb RunAs -WindowStyle Hidden -Wait "
            "-PassThru -ErrorAction Stop; exit $p.ExitCode } catch { exit 1 }");
}

// PowerShell also accepts the curly marks U+2018 to U+201B as single quotes, so each must be
// doubled with itself, not with a plain quote. U+2017 and U+201C lie just outside that range and
// check its two ends. The cut sequence E2 80 is how those marks begin, so the code must not read
// past the end of the text.
TEST(ClientHelperInstall, PowerShellQuotingDoublesEveryQuoteThatEndsAString) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"it's", "it''s"},
      {"\u2018a\u2019b\u201Ac\u201Bd", "\u2018\u2018a\u2019\u2019b\u201A\u201Ac\u201B\u201Bd"},
      {"\u201C\u201D \u2017 \u00E9", "\u201C\u201D \u2017 \u00E9"},  // other marks stand for themselves
      {"'\u2019'", "''\u2019\u2019''"},
      {"\xE2\x80", "\xE2\x80"},  // a cut sequence at the end is kept as it is
  };
  for (const Case& c : cases) EXPECT_EQ(powershell_single_quoted(c.text), c.quoted) << c.text;
}

// The installation's steps, with every system piece faked.
struct InstallWorld {
  // Starts empty, which stands for a helper that does not answer.
  HelperReply ping_reply;
  Result<std::string> exe = std::string("C:\\Program Files\\Qorva\\qorva-desktop.exe");
  bool helper_exists = true;
  Result<int> run_result = 0;
  std::vector<std::string> looked_for;
  std::vector<ProgramCall> runs;

  // The functions capture this, so the world must outlive the ports. Inputs are read at the time
  // of the call, and looked_for and runs collect what the installer did.
  HelperInstallPorts ports() {
    HelperInstallPorts p;
    p.request = [this](const Request& r) {
      // The installer may send nothing but a ping through this port.
      EXPECT_EQ(r, kPingRequest);
      return ping_reply;
    };
    p.current_exe = [this] { return exe; };
    p.exists = [this](const std::string& path) {
      looked_for.push_back(path);
      return helper_exists;
    };
    p.run = [this](const ProgramCall& c) {
      runs.push_back(c);
      return run_result;
    };
    // Windows separators and file name are set here, so the Windows path cases run the same on
    // each platform.
    p.separators = "\\/";
    p.helper_file_name = "qorva-helper.exe";
    p.elevated_install = [](const std::string& h) { return powershell_run_elevated(h, "install"); };
    return p;
  }
};

TEST(ClientHelperInstall, Outcomes) {
  struct Case {
    const char* what;
    HelperReply ping;
    Result<std::string> exe;
    bool exists;
    Result<int> run;
    std::string expected_error;  // empty: success
    bool runs;
  };
  const std::string exe = "C:\\Program Files\\Qorva\\qorva-desktop.exe";
  // The cases follow the order of the steps: ping, own path, parent folder, helper file, elevated
  // run. A failure ends the installation there, so runs is true only where the last step is
  // reached. Any exit code but 0 reads as a declined or failed elevation, while a program that
  // could not start has its name put before the error.
  const Case cases[] = {
      {"helper answers", Response{true, std::nullopt}, exe, true, 0, "", false},
      {"absent, consent given", std::nullopt, exe, true, 0, "", true},
      {"answers not ok: treated as absent", Response{false, "x"}, exe, true, 0, "", true},
      {"consent declined", std::nullopt, exe, true, 1, "elevation was cancelled or failed", true},
      {"no PowerShell", std::nullopt, exe, true, Result<int>(err("program not found")),
       "powershell: program not found", true},
      {"own path unknown", std::nullopt, Result<std::string>(err("Access is denied. (os error 5)")), true, 0,
       "Access is denied. (os error 5)", false},
      {"no parent folder", std::nullopt, std::string("qorva-desktop.exe"), true, 0,
       "no parent dir for current exe", false},
      {"helper missing", std::nullopt, exe, false, 0,
       "helper binary not found at C:\\Program Files\\Qorva\\qorva-helper.exe", false},
  };
  for (const Case& c : cases) {
    // A fresh world for each case keeps the recorded calls from adding up.
    InstallWorld w;
    w.ping_reply = c.ping;
    w.exe = c.exe;
    w.helper_exists = c.exists;
    w.run_result = c.run;
    Status s = install_privileged_helper_with(w.ports());
    EXPECT_EQ(s.ok(), c.expected_error.empty()) << c.what;
    if (!s) EXPECT_EQ(s.error(), c.expected_error) << c.what;
    EXPECT_EQ(w.runs.size(), c.runs ? 1u : 0u) << c.what;
    if (c.runs) {
      // The helper is looked for once, in the folder of the running program, and the path that was
      // checked is the one that gets elevated.
      EXPECT_EQ(w.looked_for, std::vector<std::string>{"C:\\Program Files\\Qorva\\qorva-helper.exe"});
      EXPECT_EQ(w.runs[0], powershell_run_elevated("C:\\Program Files\\Qorva\\qorva-helper.exe", "install"));
    }
  }
}

}  // namespace
