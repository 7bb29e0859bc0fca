// A stand-in for the desktop app's pipe client, for tests of the helper's pipe: it opens the pipe
// as a standard client does (on Windows with read and write-data rights only, never the right to
// create pipe instances), writes bytes and reads the reply line.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::helper::testing {

// The helper's own endpoint on this OS.
std::string default_endpoint();

class TestPipeClient {
 public:
  static constexpr std::chrono::milliseconds kReplyLimit{60000};
  // Connects, retrying for up to `wait` while the endpoint is missing or busy (the moments
  // between two instances).
  static std::unique_ptr<TestPipeClient> connect(const std::string& endpoint,
                                                 std::chrono::milliseconds wait);
  ~TestPipeClient();

  bool send(std::string_view bytes);
  // Ends the client's writing side (Linux); on Windows a pipe cannot be half closed.
  void close_write();
  // Reads until a line feed or the end of the connection: the text before the line feed; none
  // when nothing arrived. On Linux it waits for the next bytes at most kReplyLimit.
  std::optional<std::string> read_line();
  // Whether the server has already closed this connection (without a reply being read).
  bool closed_by_server();

  struct Impl;

 private:
  explicit TestPipeClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects, writes `line` and a line feed, and reads the reply line.
std::optional<std::string> pipe_exchange(const std::string& endpoint, std::string_view line,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5));

}  // namespace qv::helper::testing
