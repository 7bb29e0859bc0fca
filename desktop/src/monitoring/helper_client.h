// The privileged helper's pipe client, and the helper's elevated installation.
//
// Every exchange is one connection: open the pipe (the socket on Linux), write one Request line,
// read one reply line, close, read the line as a Response. Nothing is kept between calls and
// nothing is logged here; callers log what they need. The helper serves one connection at a
// time; a call that overlaps another waits for its turn (connecting is retried for at most
// kHelperBusyWait while the helper is busy), and only a missing helper is no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring.h"
#include "qv/helper_protocol.h"
#include "qv/result.h"

namespace qv::desktop {

// How long connecting waits while the helper is busy with other clients.
inline constexpr std::chrono::milliseconds kHelperBusyWait{2000};
// How long one exchange may take in all, from the first try to connect to the end of the reply;
// past it the exchange is no reply, so a helper that never answers cannot hold the caller (the
// native commands call it on the main thread). An update's exchange gets longer: the helper
// reads, checks and stages a package of up to 512 MiB before it answers.
inline constexpr std::chrono::milliseconds kHelperExchangeDeadline{5000};
inline constexpr std::chrono::milliseconds kHelperUpdateExchangeDeadline{300000};

using HelperDeadline = std::chrono::steady_clock::time_point;

// One open connection to the helper; closed when destroyed. Its reads and writes end, taking
// nothing, once the deadline it was opened with has passed.
class HelperConnection {
 public:
  virtual ~HelperConnection() = default;
  // Writes some of `bytes`; how many were taken (0: the write failed or took nothing).
  virtual std::size_t write(std::string_view bytes) = 0;
  // Reads at most `max` bytes; 0 when the helper closed its end or the read failed.
  virtual std::size_t read(char* buffer, std::size_t max) = 0;
};

// Opens a connection that ends at the deadline, or nullptr when the pipe cannot be opened (no
// helper, busy until the deadline or the busy wait, refused).
using HelperConnector = std::function<std::unique_ptr<HelperConnection>(HelperDeadline deadline)>;

// A Response, or nullopt for no reply (every failure of the exchange; the reason is not kept).
using HelperReply = std::optional<helper::Response>;

// The ping request, shared by every caller.
inline const helper::Request kPingRequest{helper::Request::Ping{}};

// The deadline of an exchange of this request: kHelperUpdateExchangeDeadline for install_update,
// else kHelperExchangeDeadline.
std::chrono::milliseconds helper_exchange_deadline(const helper::Request& request);

// One exchange over `connect`, within `limit` (by default helper_exchange_deadline). A request
// longer than the helper reads is not sent: it is refused (ok false) with the reason.
HelperReply helper_exchange(const HelperConnector& connect, const helper::Request& request,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt);
// One exchange with the system's helper.
HelperReply helper_request(const helper::Request& request);

// The reading of an exchange: no reply is Unavailable, `ok` true is Done (its `error` dropped),
// `ok` false is Refused with its `error`, or "helper request failed" when it has none.
HelperOutcome outcome_of(const HelperReply& reply);

// Hands a verified update package to the helper.
HelperOutcome helper_install_update(std::string path, std::string signature);

// Where a helper listens: the pipe name (Windows) or socket path (Linux), and the account the
// serving process must run as before anything is written to it: on Linux a uid, on Windows a SID
// (LocalSystem unless a test says otherwise).
struct HelperEndpoint {
  std::string address;
  std::uint32_t server_uid = 0;
  std::string server_account = "S-1-5-18";
};
HelperEndpoint system_helper_endpoint();
std::unique_ptr<HelperConnection> connect_helper(const HelperEndpoint& endpoint,
                                                 HelperDeadline deadline);

// A path as UTF-8 text, and back (the same on both OSes, whatever the ANSI code page).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(const std::string& utf8);

// The current user's folder for temporary files (the hosts fallback).
std::filesystem::path user_temp_dir();
// The current user's own folder for a downloaded update package, which no other account may
// write: on Linux $XDG_RUNTIME_DIR/qorva-desktop, else the cache folder's ($XDG_CACHE_HOME or
// ~/.cache), made when missing with mode 0700 (and mended to it), never a link or another
// account's folder; on Windows the user's temporary folder, which is the user's own.
Result<std::filesystem::path> user_private_dir();

// ---- starting programs -----------------------------------------------------------------------

// A program (looked up on the search path) and its arguments, each passed as one argument.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const ProgramCall&) const = default;
};
// Runs the program with the agent's environment and standard handles and waits for it, without
// a time limit: its exit code, or "program not found", or the OS error text.
Result<int> run_program(const ProgramCall& call);

// `text` inside a PowerShell single-quoted string: every ' and every quotation mark U+2018 to
// U+201B doubled.
std::string powershell_single_quoted(std::string_view text);
// The value of PowerShell's -EncodedCommand for `script` (UTF-8): Base64 of its UTF-16LE form.
std::string powershell_encoded_command(std::string_view script);
// powershell -NoProfile -Command "try { $p = Start-Process -FilePath '<file>' [-ArgumentList
// '<argument>'] -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ErrorAction Stop;
// exit $p.ExitCode } catch { exit 1 }": starts `file` elevated, waits for it and ends with its
// exit code (a declined prompt is an error, exit 1).
ProgramCall powershell_run_elevated(std::string_view file, std::optional<std::string_view> argument);

// ---- the helper's elevated installation ------------------------------------------------------

struct HelperInstallPorts {
  std::function<HelperReply(const helper::Request&)> request;
  // The running program's own executable as text, or the OS error text.
  std::function<Result<std::string>()> current_exe;
  // Whether anything exists at the path.
  std::function<bool(const std::string&)> exists;
  std::function<Result<int>(const ProgramCall&)> run;
  // The characters that end a folder in a path (the first one joins), the helper's file name
  // beside the program, and the elevated call of its `install` mode.
  std::string separators;
  std::string helper_file_name;
  std::function<ProgramCall(const std::string& helper_path)> elevated_install;
};
HelperInstallPorts system_helper_install_ports();

// Returns at once when the helper answers a ping with ok; otherwise runs the helper beside the
// program with `install`, elevated, and waits. Success means the elevated run took place.
Status install_privileged_helper_with(const HelperInstallPorts& ports);

}  // namespace qv::desktop
