// Routing of the page's calls: origin, access-control list, the shell's facilities and the
// command table; the texts of refusals; what the page script receives.
#include <gtest/gtest.h>

#include <optional>

#include "app/commands.h"
#include "bridge.h"

namespace {

using namespace qv;
using namespace qv::shell;

struct Recorder {
  std::optional<Result<OrderedJson>> answer;
  Reply reply() {
    return [this](Result<OrderedJson> r) { answer = std::move(r); };
  }
  std::string error() const { return answer && !answer->ok() ? answer->error() : ""; }
};

class RouterTest : public ::testing::Test {
 protected:
  config::AppConfig config = config::build_app_config();
  std::vector<std::string> dispatched;
  std::vector<std::string> facility_calls;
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
    router.route(origin.empty() ? config.app_origin() : origin, name, std::move(args), rec.reply());
    return rec;
  }
};

TEST_F(RouterTest, CallsReachTheirTarget) {
  auto cmd = route("get_agent_id");
  ASSERT_TRUE(cmd.answer && cmd.answer->ok());
  EXPECT_EQ(cmd.answer->value(), "agent");
  auto fac = route("shell|app_version", Json(nullptr));
  ASSERT_TRUE(fac.answer && fac.answer->ok());
  EXPECT_EQ(facility_calls, std::vector<std::string>{"app_version {}"});
  EXPECT_EQ(dispatched, std::vector<std::string>{"get_agent_id"});
}

TEST_F(RouterTest, Refusals) {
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
  auto rec = route("Get_Agent_Id");
  EXPECT_EQ(rec.error(), desktop::command_not_found_text("Get_Agent_Id"));
}

TEST(Bridge, ReplyAndEventScripts) {
  EXPECT_EQ(reply_json(OrderedJson{{"a", 1}}), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(reply_json(err("boom \"x\"")), R"({"ok":false,"error":"boom \"x\""})");
  // Payload text stays inside its JSON string however it is quoted.
  std::string s = emit_script("system://x", OrderedJson{{"t", "'); evil(); ('"}});
  EXPECT_NE(s.find(R"(b.emit("system://x", {"t":"'); evil(); ('"}))"), std::string::npos) << s;
  std::string q = emit_script("a\"b", nullptr);
  EXPECT_NE(q.find(R"(b.emit("a\"b", null))"), std::string::npos) << q;
}

TEST(Bridge, ScriptHashesAreSha256InBase64) {
  // SHA-256 of the empty text, as a policy source.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_NE(script_hash(bridge_script()), script_hash(link_interception_script()));
}

}  // namespace
