// A requester for tests of request serving: a process known by its id alone; the fakes of the
// ports look whatever else they need up by that id.
#pragma once

#include <cstdint>

#include "system/client_process.h"

namespace qv::helper::testing {

struct PidClient : ClientProcess {
  std::uint32_t id;
  explicit PidClient(std::uint32_t p) : id(p) {}
  std::uint32_t pid() const override { return id; }
  std::optional<std::string> image_path() override { return std::nullopt; }
  std::optional<std::uint64_t> session() override { return std::nullopt; }
  qv::Result<RequestingProcess> open_requesting() override { return qv::err("not used here"); }
};

}  // namespace qv::helper::testing
