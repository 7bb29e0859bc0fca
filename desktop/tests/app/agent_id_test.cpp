// The agent identity: its form, the machine fingerprint and the agent_id file's cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <cstring>
#include <set>
#include <thread>

#include "app/agent_id.h"
#include "app/file_log.h"
#include "qv/fs.h"

namespace fs = std::filesystem;
using qv::desktop::MachineValues;

namespace {

// Collects log lines so the file cases can check the reason they logged.
class CaptureLog final : public qv::log::Backend {
 public:
  std::vector<std::string> lines;
  bool enabled(qv::log::Level, std::string_view) const override { return true; }
  void log(const qv::log::Record& r) override { lines.emplace_back(r.message); }
  void flush() override {}
};

CaptureLog& capture() {
  static CaptureLog* log = [] {
    qv::log::reset_for_tests();
    auto* l = new CaptureLog;
    qv::log::set_backend(l);
    qv::log::set_max_level(qv::log::Level::Info);
    return l;
  }();
  return *log;
}

const std::regex kNewId("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(AgentId, NewIdentitiesAreVersion4WithTheVariantBits) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = qv::desktop::new_agent_id();
    ASSERT_TRUE(std::regex_match(id, kNewId)) << id;
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(AgentId, AFailedRandomSourceIsLoggedAndNeverGivesAFixedKey) {
  capture().lines.clear();
  auto filled = qv::desktop::draw_random_key([](void* out, std::size_t size) {
    std::memset(out, 0xab, size);
    return true;
  });
  EXPECT_EQ(filled.k0, 0xababababababababULL);
  EXPECT_EQ(filled.k1, 0xababababababababULL);
  EXPECT_TRUE(capture().lines.empty());

  auto failing = [](void*, std::size_t) { return false; };
  auto first = qv::desktop::draw_random_key(failing);
  qv::desktop::RandomKey other_thread;
  std::thread([&] { other_thread = qv::desktop::draw_random_key(failing); }).join();
  std::set<std::uint64_t> halves = {first.k0, first.k1, other_thread.k0, other_thread.k1};
  EXPECT_EQ(halves.size(), 4u);  // no zeros shared, no half repeated
  EXPECT_EQ(halves.count(0), 0u);
  const std::string line =
      "[agent_id] the system's secure random source failed — keying this thread's generator "
      "from the clocks, process and thread";
  EXPECT_EQ(capture().lines, (std::vector<std::string>{line, line}));
}

TEST(AgentId, MachineFingerprint) {
  auto fp = [](std::optional<std::string> g, std::optional<std::string> n) {
    return qv::desktop::machine_identity(MachineValues{g, n});
  };
  EXPECT_EQ(fp(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(fp("  ", "\t"), std::nullopt);
  auto both = fp("ABC-123", "HOST");
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::regex_match(*both, std::regex("^[0-9a-f]{16}$"))) << *both;
  EXPECT_EQ(both, fp(" abc-123 ", "host"));     // trimmed, ASCII case ignored
  EXPECT_NE(both, fp("ABC-123", std::nullopt));  // one value alone differs
  EXPECT_EQ(fp("ABC-123", std::nullopt), fp("ABC-123", ""));
  EXPECT_NE(fp("ab", "c"), fp("a", "bc"));  // the separator keeps the two apart
  // FNV-1a-64 of the bare text "a" (a single value is hashed alone).
  EXPECT_EQ(fp("a", std::nullopt), "af63dc4c8601ec8c");
}

struct FileCase {
  const char* name;
  std::optional<std::string> contents;  // nullopt: no file
  bool with_fingerprint;
  bool kept;            // the stored identity is used
  const char* reason;   // logged rejection, or nullptr
};

TEST(AgentId, FileCases) {
  const MachineValues machine{std::string("guid-1"), std::string("PC")};
  const std::string fp = *qv::desktop::machine_identity(machine);
  std::string upper_fp = fp;
  for (char& c : upper_fp) c = static_cast<char>(std::toupper(c));
  const std::string id = "0123abcd-0000-4000-8000-00000000abcd";
  const std::string id32 = "0123456789abcdef0123456789ABCDEF";

  const FileCase cases[] = {
      {"bound", id + "\nmachine=" + fp + "\n", true, true, nullptr},
      {"crlf-blank-spaces", "\r\n  \r\n  " + id + "  \r\nmachine=" + fp + "\r\n", true, true, nullptr},
      {"32-hex-mixed-case", id32 + "\nmachine=" + fp + "\n", true, true, nullptr},
      {"lines-between", id + "\nnoise\nmachine=" + fp + "\nmachine=other\n", true, true, nullptr},
      {"unbound-no-fingerprint", id + "\n", false, true, nullptr},
      {"foreign-no-fingerprint", id + "\nmachine=0000000000000000\n", false, true, nullptr},
      {"empty", "", true, false, "malformed"},
      {"31-chars", std::string(31, 'a') + "\n", true, false, "malformed"},
      {"65-chars", std::string(65, 'a') + "\n", true, false, "malformed"},
      {"underscore", std::string(32, 'a') + "_\n", true, false, "malformed"},
      {"unbound", id + "\n", true, false, "not bound to this machine"},
      {"upper-case-fingerprint", id + "\nmachine=" + upper_fp + "\n", true, false,
       "created on a different machine (copied profile?)"},
      {"not-utf8", std::string("\xff\xfe") + id + "\n", true, false, nullptr},
      {"missing", std::nullopt, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fs::temp_directory_path() / (std::string("qv-agent-id-") + c.name);
    fs::remove_all(dir);
    if (c.contents) {
      fs::create_directories(dir);
      std::ofstream(dir / "agent_id", std::ios::binary) << *c.contents;
    }
    MachineValues values = c.with_fingerprint ? machine : MachineValues{};
    capture().lines.clear();
    auto loaded = qv::desktop::load_or_create_agent_id(dir, values);
    EXPECT_TRUE(loaded.persisted);
    std::string after = qv::read_file(dir / "agent_id").value_or("<none>");
    if (c.kept) {
      EXPECT_EQ(after, *c.contents) << "an accepted file is left untouched";
      EXPECT_NE(c.contents->find(loaded.id), std::string::npos);
    } else {
      EXPECT_TRUE(std::regex_match(loaded.id, kNewId)) << loaded.id;
      std::string want = loaded.id + "\n" + (c.with_fingerprint ? "machine=" + fp + "\n" : "");
      EXPECT_EQ(after, want);
      std::string path = (dir / "agent_id").string();
      bool logged_reason = false;
      for (const auto& l : capture().lines)
        if (c.reason && l == "[agent_id] " + path + ": " + c.reason + " — generating a new id") logged_reason = true;
      EXPECT_EQ(logged_reason, c.reason != nullptr);
      EXPECT_EQ(capture().lines.back(), "[agent_id] created new agent id at " + path);
    }
  }
}

TEST(AgentId, NoFingerprintWritesOneLineAndWarns) {
  fs::path dir = fs::temp_directory_path() / "qv-agent-id-nofp";
  fs::remove_all(dir);
  capture().lines.clear();
  auto loaded = qv::desktop::load_or_create_agent_id(dir, MachineValues{});
  EXPECT_EQ(qv::read_file(dir / "agent_id").value_or(""), loaded.id + "\n");
  EXPECT_EQ(capture().lines.front(),
            "[agent_id] no machine identity available — the stored id can't be checked against this machine");
}

TEST(AgentId, UnwritableFolderGivesAnInMemoryIdentity) {
  fs::path blocker = fs::temp_directory_path() / "qv-agent-id-blocker";
  fs::remove_all(blocker);
  std::ofstream(blocker) << "a file, not a folder";
  capture().lines.clear();
  auto loaded = qv::desktop::load_or_create_agent_id(blocker / "data", MachineValues{std::string("g"), std::nullopt});
  EXPECT_FALSE(loaded.persisted);
  EXPECT_TRUE(std::regex_match(loaded.id, kNewId));
  const std::string& last = capture().lines.back();
  EXPECT_EQ(last.rfind("[agent_id] cannot persist agent id to " + (blocker / "data" / "agent_id").string() + " (", 0), 0u) << last;
  EXPECT_NE(last.find("(os error "), std::string::npos) << last;
  fs::remove(blocker);
}

TEST(AgentId, ReadingBeforeInitKeepsTheInMemoryIdentity) {
  capture().lines.clear();
  std::string first = qv::desktop::current_agent_id();
  EXPECT_EQ(capture().lines.at(0), "[agent_id] requested before init — using an in-memory id");
  fs::path dir = fs::temp_directory_path() / "qv-agent-id-late";
  fs::remove_all(dir);
  qv::desktop::init_agent_id(dir);
  EXPECT_EQ(qv::desktop::current_agent_id(), first);
  EXPECT_EQ(capture().lines.back(), "[agent_id] init after first use — keeping " + first);
  EXPECT_TRUE(fs::exists(dir / "agent_id"));  // the file still serves the next start
}

TEST(AgentId, MachineValuesAreReadable) {
  // Wine provides MachineGuid and COMPUTERNAME; Linux /etc/machine-id and the host name.
  MachineValues v = qv::desktop::read_machine_values();
  EXPECT_TRUE(v.machine_guid.has_value() || v.computer_name.has_value());
  EXPECT_TRUE(qv::desktop::machine_identity(v).has_value());
#ifdef _WIN32
  ASSERT_TRUE(v.machine_guid.has_value());
  EXPECT_TRUE(std::regex_match(*v.machine_guid, std::regex("^[0-9a-fA-F-]{36}$"))) << *v.machine_guid;
#endif
}

}  // namespace
