// A command's reply as a test receives it: empty until the command answers.
#pragma once

#include <optional>
#include <string>

#include "invocation.h"
#include "qv/json.h"
#include "qv/result.h"

namespace qv::desktop::testing {

struct Answer {
  std::optional<Result<OrderedJson>> value;
  CommandReply reply() {
    return [this](Result<OrderedJson> r) { value = std::move(r); };
  }
  bool ok() const { return value && value->ok(); }
  std::string error() const { return value && !value->ok() ? value->error() : ""; }
};

}  // namespace qv::desktop::testing
