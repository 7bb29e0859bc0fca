// The durable agent identity: the `agent_id` file in the application's local data folder, bound
// to this machine by a fingerprint, and the process-wide value every REST call carries.
#pragma once

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv::desktop {

// Loads or creates the identity (in memory only when `dir` is absent) and sets the
// process-wide value. Every outcome is logged under `app_lib::agent_id`.
void init_agent_id(const std::optional<std::filesystem::path>& dir);
// This run's identity; fills it with an in-memory one when called before init_agent_id.
std::string current_agent_id();
// A fresh identity: 8-4-4-4-12 lower-case hex, version 4, RFC 4122 variant.
std::string new_agent_id();
std::uint64_t random_u64(std::uint64_t tag);

// The per-thread key of random_u64, drawn from `source` (the system's secure random source,
// filling the buffer or returning false). When the source fails, the failure is logged at
// Error and the key is hashed from the clocks, the process and the thread instead.
struct RandomKey {
  std::uint64_t k0 = 0, k1 = 0;
};
RandomKey draw_random_key(const std::function<bool(void*, std::size_t)>& source);

// The machine's two values, as read from the OS (absent when unreadable).
struct MachineValues {
  std::optional<std::string> machine_guid;   // MachineGuid / /etc/machine-id
  std::optional<std::string> computer_name;  // COMPUTERNAME / the host name
};
MachineValues read_machine_values();
// 16 lower-case hex digits of FNV-1a-64 over the trimmed, joined, lower-cased values.
std::optional<std::string> machine_identity(const MachineValues& values);

// For tests: the whole load-or-create decision against a folder and given machine values,
// without touching the process-wide value. `persisted` tells whether the file holds it.
struct LoadedAgentId {
  std::string id;
  bool persisted;
};
LoadedAgentId load_or_create_agent_id(const std::optional<std::filesystem::path>& dir,
                                      const MachineValues& values);

}  // namespace qv::desktop
