#include "pipe_server.h"

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "qv/utf.h"
#include "requests.h"
#include "system/helper_log.h"
#include "update/update_accept.h"

namespace qv::helper {

namespace {

#ifdef _WIN32
constexpr std::string_view kRevertFailed = "install_update: RevertToSelf failed; exiting";
#else
constexpr std::string_view kRevertFailed =
    "install_update: returning to the helper's own file-system ids failed; exiting";
#endif

// Reads the package of an `install_update` request with the client's own rights. The identity
// is taken back exactly once, whatever the reads gave; the process ends when that fails, since it
// must not go on serving as someone else.
qv::Result<std::string> read_package_as_client(const std::string& path, PipeConnection& c,
                                               const ServeHandlers& h) {
  if (!c.impersonate()) return err("cannot impersonate the requesting process");
  auto package = [&]() -> qv::Result<std::string> {
    auto size = c.file_size(path);
    if (!size) return err(fmt::format("read {}: {}", path, size.error()));
    if (*size > kMaxPackageBytes) return err(fmt::format("{} is too large to be a release", path));
    // One byte past the limit, whatever the size said: a file that grew since is still caught.
    auto bytes = c.read_file(path, kMaxPackageBytes + 1);
    if (!bytes) return err(fmt::format("read {}: {}", path, bytes.error()));
    if (bytes->size() > kMaxPackageBytes)
      return err(fmt::format("{} is too large to be a release", path));
    return std::move(*bytes);
  }();
  if (!c.revert()) {
    h.log(kRevertFailed);
    h.exit_process(1);
    std::_Exit(1);  // exit_process does not return; never serve on as the client
  }
  return package;
}

}  // namespace

bool RepeatedFailureLog::due(std::chrono::steady_clock::time_point now) {
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

std::optional<std::string> read_request_text(PipeConnection& connection) {
  std::string bytes;
  char buffer[kReadChunk];
  for (;;) {
    PipeConnection::ReadResult r = connection.read(buffer, sizeof buffer);
    if (r.timed_out) return std::nullopt;
    if (r.bytes == 0) break;
    bytes.append(buffer, r.bytes);
    if (std::memchr(buffer, '\n', r.bytes) != nullptr) break;
    if (bytes.size() > kMaxRequestText) break;
  }
  return utf32_to_utf8(utf8_to_utf32(bytes));
}

Response serve_request(std::optional<std::string_view> line, PipeConnection& connection,
                       const ServeHandlers& handlers) {
  if (!line) return Response::failure("bad request");
  qv::Result<Request> request = parse_request(*line);
  if (!request) return Response::failure("bad request");
  if (request->get<Request::Ping>()) return Response::success();

  std::optional<std::uint32_t> pid = connection.client_pid();
  if (!pid) return Response::failure("cannot identify the requesting process");

  if (const auto* u = request->get<Request::InstallUpdate>()) {
    auto read = [&] { return read_package_as_client(u->path, connection, handlers); };
    return handlers.accept_update(read, u->signature, *pid);
  }
  return handlers.handle_request(*request, *pid);
}

void serve_connection(PipeConnection& connection, const ServeHandlers& handlers) {
  std::optional<std::string> text = read_request_text(connection);
  if (!text) {
    handlers.log(fmt::format("pipe: dropped a client that sent no request within {} s",
                             kClientDeadline.count() / 1000));
    return;
  }
  Response reply = serve_request(first_line(*text), connection, handlers);
  std::string wire = encode_response(reply);
  wire += '\n';
  if (connection.write_reply(wire) == PipeConnection::WriteResult::TimedOut)
    handlers.log(fmt::format("pipe: dropped a client that did not take its reply within {} s",
                             kClientDeadline.count() / 1000));
}

ServeHandlers system_serve_handlers() {
  ServeHandlers h;
  h.handle_request = [](const Request& r, std::uint32_t pid) { return handle_request(r, pid); };
  h.accept_update = [](const std::function<qv::Result<std::string>()>& read,
                       std::string signature, std::uint32_t pid) {
    return accept_update(read, std::move(signature), pid);
  };
  h.log = [](std::string_view m) { helper_log(m); };
  h.exit_process = [](int code) { std::_Exit(code); };
  return h;
}

void serve_pipe() {
#ifdef _WIN32
  serve_pipe_at(std::string(kPipeName), system_serve_handlers());
#else
  serve_pipe_at(std::string(kSocketPath), system_serve_handlers());
#endif
}

}  // namespace qv::helper
