// The helper's pipe server: one connection at a time, one request per connection. The named pipe
// \\.\pipe\qorva_helper on Windows; the AF_UNIX stream socket /run/qorva/qorva_helper on Linux.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/helper_protocol.h"
#include "qv/result.h"
#include "system/client_process.h"

namespace qv::helper {

// Serves the helper pipe for the life of the process and never returns. The service main runs it
// on a detached thread of its own; the foreground run of `run`/`daemon` calls it on the main
// thread. It ends the process with exit code 1 when it cannot return to its own identity after
// reading a package as a caller.
[[noreturn]] void serve_pipe();

// A client gets this long to take its reply; then it is dropped so that it cannot hold the
// pipe's only instance.
inline constexpr std::chrono::milliseconds kClientDeadline{10000};
// A client gets this long to deliver its request line. Linux reads the lines of the clients that
// wait side by side, shared out by account (kReadingSlotsPerAccount), so a slow one keeps no
// other account waiting. The one instance of the Windows pipe is
// held while a line comes in: a client that does not complete its line is dropped well inside
// the app's wait for a busy helper (2 s); the app writes its line at once.
#ifdef _WIN32
inline constexpr std::chrono::milliseconds kRequestDeadline{500};
#else
inline constexpr std::chrono::milliseconds kRequestDeadline{10000};
#endif
#ifndef _WIN32
// Linux reads the request lines of at most kReadingSlots connections side by side, and of at most
// kReadingSlotsPerAccount of one account (the peer's uid, as the socket recorded it at connection,
// or, for a peer in a user namespace below the helper's, the account that owns it: see
// account_of_peer).
// The socket is always listened to: a connection past its account's share, or past every slot, is
// closed at once, unread, so one account's connections cannot keep another account's waiting.
inline constexpr std::size_t kReadingSlots = 64;
inline constexpr std::size_t kReadingSlotsPerAccount = 8;
#endif
// A package is read as the client for this long at most (a slow share, a placeholder file):
// then the request is refused, and the pipe, Stop and a hand-over are free again. The read goes
// on by itself on a thread of its own; while it does, other packages are refused.
inline constexpr std::chrono::milliseconds kPackageReadDeadline{60000};
// Pause after a failed creation of an instance or a failed connection.
inline constexpr std::chrono::milliseconds kRetryPause{300};

// A failure that repeats every kRetryPause (the pipe cannot be made) is logged the first time,
// then at most once a minute, so the log does not grow without end.
class RepeatedFailureLog {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  // Whether the failure seen at `now` is to be logged.
  bool due(std::chrono::steady_clock::time_point now);
  // The failure ended: the next one is logged at once.
  void clear() { last_.reset(); }

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Reading files with a client's own access rights, on whichever thread calls it: the object
// outlives the connection, so a read that is still running when the server gives up on it can
// finish by itself.
class ClientFileAccess {
 public:
  virtual ~ClientFileAccess() = default;
  // Takes the client's identity on the calling thread.
  virtual bool impersonate() = 0;
  // The size of the file (links followed). The error is the OS error text.
  virtual qv::Result<std::uint64_t> file_size(const std::string& path) = 0;
  // At most `limit` bytes of the file, from its start. The error is the OS error text.
  virtual qv::Result<std::string> read_file(const std::string& path, std::uint64_t limit) = 0;
  // Returns the calling thread to the helper's own identity; false when it could not.
  virtual bool revert() = 0;
};

// One connected client, as the OS back end offers it.
class PipeConnection {
 public:
  struct ReadResult {
    std::size_t bytes = 0;   // 0: the client closed its end, or the read failed
    bool timed_out = false;  // the deadline for the request passed
  };
  enum class WriteResult { Written, Failed, TimedOut };

  virtual ~PipeConnection() = default;

  // Reads at most `max` bytes of the request.
  virtual ReadResult read(char* buffer, std::size_t max) = 0;
  // Writes the whole reply and waits until the client has taken it (or has gone).
  virtual WriteResult write_reply(std::string_view bytes) = 0;
  // The client's process, held since the connection was made; none when it cannot be
  // identified at all.
  virtual ClientProcess* client_process() = 0;
  // The client's access rights, for reading a package as the client; none when they cannot be
  // taken.
  virtual std::shared_ptr<ClientFileAccess> client_file_access() = 0;
};

// What the server hands requests to, and how it reports.
struct ServeHandlers {
  // `kill` and `write_hosts`, for the client process.
  std::function<Response(const Request&, ClientProcess& requester)> handle_request;
  // `install_update`: the reader of the package (as the client, bounded by
  // `package_read_deadline`), the request's signature and the client process.
  std::function<Response(const std::function<qv::Result<std::string>()>& read_package,
                         std::string signature, ClientProcess& requester)>
      accept_update;
  std::function<void(std::string_view)> log;
  // The lines about clients dropped for missing a deadline, which any local account can cause at
  // will: limited in number (FloodLimitedLog). Unset: `log`.
  std::function<void(std::string_view)> log_dropped_client;
  // Ends the process at once with the code.
  std::function<void(int code)> exit_process;
  std::chrono::milliseconds package_read_deadline = kPackageReadDeadline;
};

// The server's own handlers: handle_request of the requests module, the helper log (the lines
// about dropped clients through a FloodLimitedLog, whose held-back count is written at the next
// such line and at stop), and the update acceptance.
ServeHandlers system_serve_handlers();

// A request as it arrives: the reads are gathered until a line feed has arrived, the client has
// closed its end or a read failed (a read of 0 bytes), or more than 262,144 bytes have arrived.
class RequestText {
 public:
  // Adds one read; true once the request is complete.
  bool add(const char* bytes, std::size_t n);
  bool complete() const { return complete_; }
  // The bytes decoded once, as a whole, so a character split between two reads stays whole;
  // invalid UTF-8 becomes U+FFFD.
  std::string text() const;

 private:
  std::string bytes_;
  bool complete_ = false;
};

// Gathers the request from the client with reads of at most 1,024 bytes (RequestText). None when
// the deadline passed first.
std::optional<std::string> read_request_text(PipeConnection& connection);

// Carries out one request line (none: the client sent nothing) for the client and gives the
// reply. Only `install_update` acts beyond the handlers: it reads the package as the client.
// Throws ProcessEnding when the process is to end without a reply.
struct ProcessEnding {};
// The reply to a request that failed inside the helper by an exception.
inline constexpr std::string_view kRequestFailedText = "the helper failed to serve the request";
Response serve_request(std::optional<std::string_view> line, PipeConnection& connection,
                       const ServeHandlers& handlers);

// One whole connection: read, serve, reply. A client that misses a deadline is dropped with a
// log line and gets no reply. Nothing it throws leaves it: a request that fails by an exception
// is logged and answered with an error, and the server goes on.
// "pipe: a connection failed (why)" in the helper's log; never throws.
void log_connection_failure(const ServeHandlers& handlers, std::string_view why) noexcept;

void serve_connection(PipeConnection& connection, const ServeHandlers& handlers);
// The same once the request text has been gathered (none: the deadline passed first). The
// request counts as work in service until its reply is written, so that a Stop lets it finish;
// once a Stop has been accepted, a request is answered "the service is stopping".
void serve_request_text(std::optional<std::string> text, PipeConnection& connection,
                        const ServeHandlers& handlers);
// The log line of a client dropped because its line did not come within kRequestDeadline.
std::string dropped_silent_client_line();
// The line that stands for `held_back` lines about dropped clients that were not written.
std::string dropped_clients_count_line(std::uint64_t held_back);

// serve_pipe on another endpoint (a pipe name on Windows, a socket path on Linux), for tests.
[[noreturn]] void serve_pipe_at(const std::string& endpoint, const ServeHandlers& handlers);

}  // namespace qv::helper
