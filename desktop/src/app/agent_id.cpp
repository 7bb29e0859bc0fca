#include "agent_id.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "qv/fs.h"
#include "qv/log.h"
#include "qv/random.h"
#include "qv/unicode.h"
#include "qv/utf.h"

namespace qv::desktop {

// OS back ends (agent_id_linux.cpp / agent_id_win.cpp).
std::uint64_t current_pid();
std::uint64_t current_thread_number();

namespace {
constexpr std::string_view kTarget = "app_lib::agent_id";
constexpr char kFileName[] = "agent_id";
// Joins the two machine values; a control character cannot occur in either.
constexpr char kMachineSeparator = '\x1f';

// ---- SipHash-1-3 -------------------------------------------------------------------------
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const std::vector<unsigned char>& m) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  std::size_t full = m.size() / 8 * 8;
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= static_cast<std::uint64_t>(m[at + i]) << (8 * i);
    return w;
  };
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t w = word(i, 8);
    s.v3 ^= w;
    s.round();
    s.v0 ^= w;
  }
  std::uint64_t last = word(full, m.size() - full) | (static_cast<std::uint64_t>(m.size() & 0xff) << 56);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void put_le(std::vector<unsigned char>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// ---- the process-wide cell ---------------------------------------------------------------
std::once_flag g_once;
std::string g_id;  // written once under g_once

bool set_cell(const std::string& id) {
  bool ours = false;
  std::call_once(g_once, [&] {
    g_id = id;
    ours = true;
  });
  return ours;
}

std::string in_memory_agent_id() {
  qv::log::warn(kTarget, "[agent_id] requested before init — using an in-memory id");
  return new_agent_id();
}

// ---- the file ------------------------------------------------------------------------------
// The reason a stored file is refused, or empty when its identity is accepted.
std::string check_stored(const std::string& text, const std::optional<std::string>& fingerprint,
                         std::string& id_out) {
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (true) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::size_t idx = 0;
  while (idx < lines.size() && qv::trim_white_space(lines[idx]).empty()) ++idx;
  if (idx == lines.size()) return "malformed";
  std::string_view id = qv::trim_white_space(lines[idx]);
  if (id.size() < 32 || id.size() > 64) return "malformed";
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return "malformed";
  }
  std::optional<std::string_view> machine;
  for (std::size_t i = idx + 1; i < lines.size(); ++i) {
    std::string_view t = qv::trim_white_space(lines[i]);
    if (t.substr(0, 8) == "machine=") {
      machine = t.substr(8);
      break;
    }
  }
  id_out = std::string(id);
  if (!fingerprint) return "";
  if (!machine) return "not bound to this machine";
  if (*machine != *fingerprint) return "created on a different machine (copied profile?)";
  return "";
}
}  // namespace

namespace {

// The message random_u64 hashes: the tag, then the clocks, the process, the thread and the
// address of a local variable on the calling thread's stack.
std::vector<unsigned char> random_message(std::uint64_t tag) {
  std::vector<unsigned char> msg;
  msg.reserve(56);
  put_le(msg, tag, 8);
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t wall_ns =
      wall.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count());
  put_le(msg, wall_ns, 8);
  put_le(msg, 0, 8);  // the upper half of the 128-bit nanosecond count
  auto mono = std::chrono::steady_clock::now().time_since_epoch();
  auto mono_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mono).count();
  put_le(msg, static_cast<std::uint64_t>(mono_ns / 1'000'000'000), 8);
  put_le(msg, static_cast<std::uint64_t>(mono_ns % 1'000'000'000), 4);
  put_le(msg, current_pid(), 4);
  put_le(msg, current_thread_number(), 8);
  int local = 0;
  put_le(msg, reinterpret_cast<std::uintptr_t>(&local), 8);
  return msg;
}

}  // namespace

RandomKey draw_random_key(const std::function<bool(void*, std::size_t)>& source) {
  std::uint64_t k[2] = {0, 0};
  if (source(k, sizeof k)) return {k[0], k[1]};
  // Without the system's random source the key still differs per thread and per moment: it is
  // hashed from the same clocks, process, thread and address that every draw mixes in.
  qv::log::error(kTarget,
                 "[agent_id] the system's secure random source failed — keying this thread's "
                 "generator from the clocks, process and thread");
  return {siphash13(0, 0, random_message(0x6b65792d30ULL)),
          siphash13(0, 0, random_message(0x6b65792d31ULL))};
}

std::uint64_t random_u64(std::uint64_t tag) {
  struct Key {
    RandomKey key;
    bool drawn = false;
  };
  thread_local Key key;
  if (!key.drawn) {
    key.key = draw_random_key(qv::secure_random);
    key.drawn = true;
  }
  std::uint64_t h = siphash13(key.key.k0, key.key.k1, random_message(tag));
  ++key.key.k0;
  return h;
}

std::string new_agent_id() {
  std::uint64_t a = random_u64(0x9e3779b97f4a7c15ULL);
  std::uint64_t b = random_u64(0xc2b2ae3d27d4eb4fULL);
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff,
                     0x4000 | (a & 0x0fff), ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
}

std::optional<std::string> machine_identity(const MachineValues& values) {
  std::vector<std::string> kept;
  for (const auto& v : {values.machine_guid, values.computer_name}) {
    if (!v) continue;
    std::string_view t = qv::trim_white_space(*v);
    if (!t.empty()) kept.emplace_back(t);
  }
  if (kept.empty()) return std::nullopt;
  std::string joined = kept[0];
  for (std::size_t i = 1; i < kept.size(); ++i) joined += kMachineSeparator + kept[i];
  joined = qv::ascii_lower(joined);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : joined) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", h);
}

LoadedAgentId load_or_create_agent_id(const std::optional<std::filesystem::path>& dir,
                                      const MachineValues& values) {
  if (!dir) {
    qv::log::warn(kTarget, "[agent_id] no app data dir — using an in-memory id for this run");
    return {new_agent_id(), false};
  }
  std::optional<std::string> fingerprint = machine_identity(values);
  std::filesystem::path file = *dir / kFileName;
  std::string shown = file.string();
  if (!fingerprint)
    qv::log::warn(kTarget,
                  "[agent_id] no machine identity available — the stored id can't be checked "
                  "against this machine");

  if (auto text = qv::read_file(file); text && qv::is_valid_utf8(*text)) {
    std::string stored;
    std::string reason = check_stored(*text, fingerprint, stored);
    if (reason.empty()) return {stored, true};
    qv::log::warn(kTarget, "[agent_id] {}: {} — generating a new id", shown, reason);
  }

  std::string id = new_agent_id();
  std::string body = id + "\n";
  if (fingerprint) body += "machine=" + *fingerprint + "\n";
  qv::Status saved = qv::create_dir_all(*dir);
  if (saved) saved = qv::write_file_replace(file, body);
  if (saved) {
    qv::log::info(kTarget, "[agent_id] created new agent id at {}", shown);
    return {id, true};
  }
  qv::log::warn(kTarget, "[agent_id] cannot persist agent id to {} ({}) — using an in-memory id for this run",
                shown, saved.error());
  return {id, false};
}

void init_agent_id(const std::optional<std::filesystem::path>& dir) {
  MachineValues values = dir ? read_machine_values() : MachineValues{};
  LoadedAgentId loaded = load_or_create_agent_id(dir, values);
  if (set_cell(loaded.id)) {
    qv::log::info(kTarget, "[agent_id] agent id {} (persisted: {})", loaded.id, loaded.persisted);
  } else {
    qv::log::warn(kTarget, "[agent_id] init after first use — keeping {}", g_id);
  }
}

std::string current_agent_id() {
  std::call_once(g_once, [] { g_id = in_memory_agent_id(); });
  return g_id;
}

}  // namespace qv::desktop
