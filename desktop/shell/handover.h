// The record a second launch hands to the running instance: its command-line arguments and
// working directory, one line of JSON. Both single-instance guards (a socket on Linux, a window
// message on Windows) carry it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::shell {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

// The largest record a running instance reads.
inline constexpr std::size_t kMaxHandover = 65536;

std::string encode_handover(const Handover& h);
// nullopt for a record that is not one (too long, not JSON, the wrong shape); arguments that are
// not texts are dropped.
std::optional<Handover> decode_handover(std::string_view record);

}  // namespace qv::shell
