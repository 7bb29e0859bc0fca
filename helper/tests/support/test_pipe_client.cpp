/*
 * Each exchange has a connection of its own, closed on return; a failed connect, a failed send and
 * a missing reply all give none.
 */
#include "test_pipe_client.h"

namespace qv::helper::testing {

std::optional<std::string> pipe_exchange(const std::string& endpoint, std::string_view line,
                                    std::chrono::milliseconds wait) {
  auto client = TestPipeClient::connect(endpoint, wait);
  if (!client) return std::nullopt;
  std::string bytes(line);
  bytes += '\n';
  if (!client->send(bytes)) return std::nullopt;
  return client->read_line();
}

}  // namespace qv::helper::testing
