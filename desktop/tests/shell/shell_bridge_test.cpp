// Routing of the page's calls: origin, access-control list, the shell's facilities and the
// command table; the texts of refusals; what the page script receives.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "app/commands.h"
#include "bridge.h"

namespace {

using namespace qv;
using namespace qv::shell;

// Sends calls through a Router the way a page would and records where they end up. A call that
// passes the origin and access checks goes either to a facility registered with add(), for names
// starting with "shell|", or to the dispatcher standing in for the command table. Recorder keeps
// the answer, while the fixture's two lists show which target was reached, so a refusal can be
// told from a call that ran and failed. The Bridge tests then check the argument reader and the
// script texts without a router.
struct Recorder {
  std::optional<Result<OrderedJson>> answer;
  Reply reply() {
    // The closure holds this recorder's address, so it must be called while the recorder is still
    // in place. route() relies on the answer arriving before it returns.
    return [this](Result<OrderedJson> r) { answer = std::move(r); };
  }
  // Empty both for a success and for no answer at all, so callers check `answer` first.
  std::string error() const { return answer && !answer->ok() ? answer->error() : ""; }
};

class RouterTest : public ::testing::Test {
 protected:
  config::AppConfig config = config::build_app_config();
  std::vector<std::string> dispatched;
  std::vector<std::string> facility_calls;
  // Declared after the configuration and the lists it uses, so these exist before it and outlive
  // it. The dispatcher notes each name first; returning false means the command is unknown and
  // leaves the reply uncalled, so the router has to answer.
  Router router{config, [this](desktop::Invocation inv) {
                  dispatched.push_back(inv.name);
                  if (inv.name != "get_agent_id") return false;
                  inv.reply(OrderedJson("agent"));
                  return true;
                }};
  void SetUp() override {
    router.add("app_version", [this](const Json& args, Reply r) {
      facility_calls.push_back("app_version " + dump_json(args));
      r(OrderedJson("1.0.26"));
    });
  }
  Recorder route(const std::string& name, desktop::CommandArgs args = Json::object(),
                 std::string origin = "") {
    Recorder rec;
    // An empty origin stands for the app's own page.
    router.route(origin.empty() ? config.app_origin() : origin, name, std::move(args), rec.reply());
    return rec;
  }
};

TEST_F(RouterTest, CallsReachTheirTarget) {
  auto cmd = route("get_agent_id");
  ASSERT_TRUE(cmd.answer && cmd.answer->ok());
  EXPECT_EQ(cmd.answer->value(), "agent");
  // Null arguments reach a facility as an empty object, which is why {} is recorded below.
  auto fac = route("shell|app_version", Json(nullptr));
  ASSERT_TRUE(fac.answer && fac.answer->ok());
  EXPECT_EQ(facility_calls, std::vector<std::string>{"app_version {}"});
  EXPECT_EQ(dispatched, std::vector<std::string>{"get_agent_id"});
}

TEST_F(RouterTest, Refusals) {
  // The wording tells the stages apart: "not allowed" comes from the origin or the access list,
  // "not found" from a permitted name that nobody serves. Byte arguments and JSON arrays are
  // refused for a facility, which takes a JSON object only.
  struct Case {
    std::string name;
    std::string origin;
    desktop::CommandArgs args;
    std::string contains;
  } cases[] = {
      {"no_such_command", "", Json::object(), "not found"},
      {"shell|window_set_decorations", "", Json::object(), "not allowed"},
      {"shell|fs_read_file", "", Json::object(), "not allowed"},
      {"shell|window_is_maximized", "", Json::object(), "not found"},  // granted, not offered
      {"shell|", "", Json::object(), "not allowed"},
      {"get_agent_id", "https://evil.test", Json::object(), "not allowed"},
      {"shell|app_version", "http://127.0.0.1:5180", Json::object(), "not allowed"},
      {"shell|app_version", "", std::vector<std::uint8_t>{1, 2}, "JSON object"},
      {"shell|app_version", "", Json::array({1}), "JSON object"},
  };
  for (auto& c : cases) {
    auto rec = route(c.name, c.args, c.origin);
    ASSERT_TRUE(rec.answer) << c.name;
    EXPECT_NE(rec.error().find(c.contains), std::string::npos) << c.name << ": " << rec.error();
  }
  EXPECT_TRUE(facility_calls.empty());
  // Only the unknown name reached the table; the remote page's command never did.
  EXPECT_EQ(dispatched, std::vector<std::string>{"no_such_command"});
}

TEST_F(RouterTest, UnknownCommandIsAnsweredWithTheTablesText) {
  // Differs from the served get_agent_id only in letter case, so names must match exactly.
  auto rec = route("Get_Agent_Id");
  EXPECT_EQ(rec.error(), desktop::command_not_found_text("Get_Agent_Id"));
}

// `levels` arrays inside one another, the innermost holding 1.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// The arguments object itself counts as the first level. An array nest of kMaxArgumentDepth - 1
// inside it is therefore just within the limit, and one of kMaxArgumentDepth is one level too
// deep.
TEST_F(RouterTest, WebView2MessagesAreHeldToTheDepthLimit) {
  router.add("window_set_size", [this](const Json& args, Reply r) {
    facility_calls.push_back("window_set_size " + dump_json(args));
    r(OrderedJson(nullptr));
  });
  const std::string limit = std::to_string(kMaxArgumentDepth) + " levels";
  // A message whose arguments are too deep is still answered under its id, even when the id comes
  // after them, so the page's call does not stay pending. Text that is unterminated, too deep
  // outside the arguments or without an id is dropped.
  struct Case {
    std::string label;
    std::string text;
    std::optional<std::uint64_t> id;  // nullopt: dropped, nothing to answer
    std::string error;                // contained in the answer; empty: served
  } cases[] = {
      {"a plain call", R"({"id":7,"cmd":"get_agent_id","args":{}})", 7, ""},
      {"no arguments", R"({"id":8,"cmd":"get_agent_id"})", 8, ""},
      {"arguments at the limit", R"({"id":9,"cmd":"get_agent_id","args":{"a":)" + nested(kMaxArgumentDepth - 1) + "}}", 9, ""},
      {"one level past the limit", R"({"id":10,"cmd":"get_agent_id","args":{"a":)" + nested(kMaxArgumentDepth) + "}}", 10, limit},
      {"a hundred thousand levels", R"({"id":11,"cmd":"get_agent_id","args":{"a":)" + nested(100000) + "}}", 11, limit},
      {"the id after deep arguments", R"({"cmd":"get_agent_id","args":)" + nested(100000) + R"(,"id":12})", 12, limit},
      {"a nested width", R"({"id":13,"cmd":"shell|window_set_size","args":{"width":)" + nested(100000) + R"(,"height":1}})", 13, limit},
      {"no command name", R"({"id":14,"args":{}})", 14, "command name"},
      {"nesting at the top", nested(100000), std::nullopt, ""},
      {"an unterminated nest", R"({"id":15,"args":)" + std::string(100000, '['), std::nullopt, ""},
      {"no id", R"({"cmd":"get_agent_id"})", std::nullopt, ""},
  };
  for (auto& c : cases) {
    std::optional<std::uint64_t> answered_id;
    Recorder rec;
    // The router asks for a reply by id only when it has one to answer, so answered_id stays empty
    // for a dropped message.
    router.route_webview2_message(config.app_origin(), c.text, [&](std::uint64_t id) {
      answered_id = id;
      return rec.reply();
    });
    EXPECT_EQ(answered_id, c.id) << c.label;
    if (!c.id) continue;
    ASSERT_TRUE(rec.answer) << c.label;
    if (c.error.empty())
      EXPECT_TRUE(rec.answer->ok()) << c.label << ": " << rec.error();
    else
      EXPECT_NE(rec.error().find(c.error), std::string::npos) << c.label << ": " << rec.error();
  }
  // The refused width never reached the window; the served calls did, and the next call is served.
  EXPECT_TRUE(facility_calls.empty());
  // Uses the same router again, to show that the refused messages left it working.
  Recorder next;
  router.route_webview2_message(config.app_origin(),
                                R"({"id":16,"cmd":"shell|window_set_size","args":{"width":420,"height":700}})",
                                [&](std::uint64_t) { return next.reply(); });
  ASSERT_TRUE(next.answer && next.answer->ok());
  // The keys arrive as width, height but are dumped in sorted order.
  EXPECT_EQ(facility_calls, std::vector<std::string>{R"(window_set_size {"height":700,"width":420})"});
}

TEST(Bridge, ArgumentTextsAreHeldToTheDepthLimit) {
  // WebKit's shell hands over the arguments alone: they are the first level.
  EXPECT_TRUE(read_call_arguments(nested(kMaxArgumentDepth)));
  // Tries the first refused depth as well as an extreme one, so a limit that is off by one shows
  // up.
  for (int levels : {kMaxArgumentDepth + 1, 100000}) {
    auto r = read_call_arguments(nested(levels));
    ASSERT_FALSE(r) << levels;
    EXPECT_NE(r.error().find(std::to_string(kMaxArgumentDepth) + " levels"), std::string::npos) << r.error();
  }
  // Text that ends too early is reported as an error as well.
  EXPECT_FALSE(read_call_arguments(R"({"a":)"));
}

TEST(Bridge, ReplyAndEventScripts) {
  EXPECT_EQ(reply_json(OrderedJson{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_json(err("boom \"x\"")), R"({"ok":false,"error":"boom \"x\""})");
  // Payload text stays inside its JSON string however it is quoted.
  std::string s = emit_script("system://x", OrderedJson{{"t", "'); evil(); ('"}});
  EXPECT_NE(s.find(R"(b.emit("system://x", {"t":"'); evil(); ('"}))"), std::string::npos) << s;
  // The event name is written as a JSON string too, so a quote inside it cannot end the literal. A
  // null payload becomes the word null.
  std::string q = emit_script("a\"b", nullptr);
  EXPECT_NE(q.find(R"(b.emit("a\"b", null))"), std::string::npos) << q;
}

// Both bridges name the run to their pages, the same for every page of the process (a web view
// built again gets the very script the policy's hash was made of) and new in each process.
TEST(Bridge, BothScriptsNameTheProgramRun) {
  const std::regex well_formed("[0-9a-f]{32}");
  const std::string& run = program_run();
  ASSERT_TRUE(std::regex_match(run, well_formed)) << run;
  // Comparing addresses shows that one stored string is handed out, not an equal one built on each
  // call.
  EXPECT_EQ(&program_run(), &run);
  // The match is on exact text, spaces included, so changing the start of the bridge object in
  // either script means changing this check.
  for (const std::string* script : {&bridge_script(), &webview2_bridge_script()}) {
    EXPECT_NE(script->find("const bridge = {\n    run: \"" + run + "\",\n    invoke(cmd, args) {"), std::string::npos)
        << *script;
  }
  // Starts with this process's own value, so a new one must differ from it as well as from the
  // earlier ones; insert() reports a repeat through `second`.
  std::set<std::string> seen{run};
  for (int i = 0; i < 16; ++i) {
    std::string other = new_program_run();
    EXPECT_TRUE(std::regex_match(other, well_formed)) << other;
    EXPECT_TRUE(seen.insert(other).second) << other;
  }
}

TEST(Bridge, ScriptHashesAreSha256InBase64) {
  // SHA-256 of the empty text, as a policy source.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // Two different scripts must not share a hash, which a function ignoring its input would fail.
  EXPECT_NE(script_hash(bridge_script()), script_hash(link_interception_script()));
}

}  // namespace
