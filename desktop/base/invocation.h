// One call of the page into the native side, as the shell's bridge hands it over: the command's
// name, its arguments and the channel its answer goes back on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv/json.h"
#include "qv/result.h"

namespace qv::desktop {

// The reply channel of one invocation, answered at most once: the command's JSON value, or its
// error text (which reaches the page unchanged).
using CommandReply = std::function<void(Result<OrderedJson>)>;

// The arguments as the page sent them: a JSON object keyed by argument name, or a binary
// payload (every argument read then fails).
using CommandArgs = std::variant<Json, std::vector<std::uint8_t>>;

struct Invocation {
  std::string name;
  CommandArgs args;
  CommandReply reply;
};

// The shell's answer to a name that is not a command.
inline std::string command_not_found_text(std::string_view name) {
  return "command " + std::string(name) + " not found";
}

}  // namespace qv::desktop
