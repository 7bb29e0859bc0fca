/*
 * Takes one client connection from raw bytes to a written reply. serve_connection gathers the
 * request text, and serve_request_text registers it as service work, has serve_request choose the
 * reply, and writes that back as one line. An install_update request hands its handler a reader
 * that, when called, loads the package on a detached thread under the client's identity while the
 * serving thread waits with a deadline. That thread and later requests share one process-wide
 * flag, which admits a single package read at a time. Exceptions end up as log lines or error
 * replies, except ProcessEnding, which ends the connection with no reply.
 */
#include "pipe_server.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "qv/utf.h"
#include "requests.h"
#include "service/service_control.h"
#include "system/helper_log.h"
#include "system/log_limit.h"
#include "update/update_accept.h"

namespace qv::helper {

namespace {

#ifdef _WIN32
constexpr std::string_view kRevertFailed = "install_update: RevertToSelf failed; exiting";
#else
constexpr std::string_view kRevertFailed =
    "install_update: returning to the helper's own file-system ids failed; exiting";
#endif

// At most one package read runs at a time: one that missed its deadline goes on by itself, and
// until it ends other packages are refused rather than piling up threads.
std::atomic<bool> package_read_running{false};

struct ReadOutcome {
  // Starts as an error, so an outcome that nobody filled in cannot pass for a package.
  qv::Result<std::string> package = err("");
  bool identity_lost = false;  // the thread could not return to the helper's own identity
};

// The read itself, on the reading thread: the client's identity is taken and given back exactly
// once, whatever the reads gave or threw; the process ends when it cannot be given back, since
// nothing may go on as someone else.
ReadOutcome read_as_client(ClientFileAccess& access, const std::string& path, const ServeHandlers& h) {
  ReadOutcome out;
  bool impersonating = false;
  try {
    impersonating = access.impersonate();  // it changes nothing before it can no longer throw
  } catch (...) {
  }
  // A false result and an exception both land here; no identity was taken, so revert() is not
  // called.
  if (!impersonating) {
    out.package = err("cannot impersonate the requesting process");
    return out;
  }
  try {
    out.package = [&]() -> qv::Result<std::string> {
      auto size = access.file_size(path);
      if (!size) return err(fmt::format("read {}: {}", path, size.error()));
      // Refuses by reported size first, so an oversized file is not loaded into memory at all.
      if (*size > kMaxPackageBytes) return err(fmt::format("{} is too large to be a release", path));
      // One byte past the limit, whatever the size said: a file that grew since is still caught.
      auto bytes = access.read_file(path, kMaxPackageBytes + 1);
      if (!bytes) return err(fmt::format("read {}: {}", path, bytes.error()));
      // A file of exactly kMaxPackageBytes passes. One that reported that size and then grew
      // yields one byte more and is refused here.
      if (bytes->size() > kMaxPackageBytes)
        return err(fmt::format("{} is too large to be a release", path));
      return std::move(*bytes);
    }();
  } catch (const std::exception& e) {
    out.package = err(fmt::format("read {}: {}", path, e.what()));
  } catch (...) {
    out.package = err(fmt::format("read {}: failed", path));
  }
  // Placed after the catch clauses so that a failed or throwing read still gets here. The flag is
  // set before exit_process because a handler that returns leaves the waiting thread to learn of
  // the loss from the outcome.
  if (!access.revert()) {
    out.identity_lost = true;
    h.log(kRevertFailed);
    h.exit_process(1);
  }
  return out;
}

// Reads the package of an `install_update` request with the client's own rights, on a thread of
// its own, and waits for it until the deadline.
qv::Result<std::string> read_package_as_client(const std::string& path, PipeConnection& c,
                                               const ServeHandlers& h) {
  std::shared_ptr<ClientFileAccess> access = c.client_file_access();
  if (!access) return err("cannot impersonate the requesting process");
  // The exchange tests and claims the flag in one step, so two callers cannot both start a read.
  // The refused caller leaves it set, since it belongs to the read still running.
  if (package_read_running.exchange(true))
    return err(fmt::format("read {}: an earlier package read has not ended yet", path));
  struct Shared {
    std::mutex m;
    std::condition_variable done_cv;
    bool done = false;
    ReadOutcome outcome;
  };
  // Owned jointly with the reading thread, which may store its outcome long after this function
  // has timed out and returned. For the same reason the lambda copies path, access and h.
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, access, path, h] {
      ReadOutcome outcome;
      try {
        outcome = read_as_client(*access, path, h);
      } catch (...) {
        outcome.package = err(fmt::format("read {}: failed", path));
      }
      {
        std::lock_guard<std::mutex> lock(shared->m);
        // Cleared before done becomes visible: a caller that has received its package can start
        // another read at once without being refused because of this one.
        package_read_running.store(false);
        shared->outcome = std::move(outcome);
        shared->done = true;
      }
      shared->done_cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to clear the flag, and leaving it set would refuse every later package.
    package_read_running.store(false);
    return err(fmt::format("read {}: {}", path, e.what()));
  }
  std::unique_lock<std::mutex> lock(shared->m);
  // The predicate covers a read that finished before the wait began, as well as spurious wake-ups.
  // The default of 60000 ms is reported as 60 s; fractions of a second are cut off.
  if (!shared->done_cv.wait_for(lock, h.package_read_deadline, [&] { return shared->done; }))
    return err(fmt::format("read {}: not read within {} s", path,
                           std::chrono::duration_cast<std::chrono::seconds>(h.package_read_deadline).count()));
  // Caught in serve_request_text, which returns without writing a reply.
  if (shared->outcome.identity_lost) throw ProcessEnding{};
  return std::move(shared->outcome.package);
}

}  // namespace

bool RepeatedFailureLog::due(std::chrono::steady_clock::time_point now) {
  // Held-back failures do not move last_, so the interval runs from the last logged one: after a
  // line at 0 s, failures at 0.3 s or 59.9 s are silent and one at 60 s is logged.
  if (last_ && now - *last_ < kInterval) return false;
  last_ = now;
  return true;
}

bool RequestText::add(const char* bytes, std::size_t n) {
  if (complete_) return true;
  bytes_.append(bytes, n);
  // Only the new bytes are searched, since an earlier line feed would already have completed the
  // request. The size is tested after appending, so the text can pass the limit by up to one read.
  complete_ = n == 0 || std::memchr(bytes, '\n', n) != nullptr || bytes_.size() > kMaxRequestText;
  return complete_;
}

std::string RequestText::text() const { return utf32_to_utf8(utf8_to_utf32(bytes_)); }

std::optional<std::string> read_request_text(PipeConnection& connection) {
  RequestText request;
  char buffer[kReadChunk];
  for (;;) {
    PipeConnection::ReadResult r = connection.read(buffer, sizeof buffer);
    // A timeout discards whatever part of the request had arrived. A read of 0 bytes completes the
    // request, so the loop cannot spin on a closed connection.
    if (r.timed_out) return std::nullopt;
    if (request.add(buffer, r.bytes)) return request.text();
  }
}

std::string dropped_silent_client_line() {
  // The {:g} format keeps fractions: 500 ms prints as 0.5 and 10000 ms as 10.
  return fmt::format("pipe: dropped a client that sent no request within {:g} s",
                     std::chrono::duration<double>(kRequestDeadline).count());
}

std::string dropped_clients_count_line(std::uint64_t held_back) {
  return fmt::format("pipe: dropped {} more clients that missed a deadline (too many to log each)",
                     held_back);
}

Response serve_request(std::optional<std::string_view> line, PipeConnection& connection,
                       const ServeHandlers& handlers) {
  if (!line) return Response::failure("bad request");
  qv::Result<Request> request = parse_request(*line);
  if (!request) return Response::failure("bad request");
  // Answered before the client is looked up, so a ping succeeds even for a process that cannot be
  // identified.
  if (request->get<Request::Ping>()) return Response::success();

  ClientProcess* requester = connection.client_process();
  if (!requester) return Response::failure("cannot identify the requesting process");

  if (const auto* u = request->get<Request::InstallUpdate>()) {
    // Nothing is read until accept_update calls this. It refers to locals of this function, so it
    // must not be kept after accept_update returns.
    auto read = [&] { return read_package_as_client(u->path, connection, handlers); };
    return handlers.accept_update(read, u->signature, *requester);
  }
  return handlers.handle_request(*request, *requester);
}

namespace {

// Called from catch clauses, so a failure to format or log is swallowed here rather than escaping
// a noexcept function.
void log_failure(const ServeHandlers& h, std::string_view what, std::string_view why) noexcept {
  try {
    h.log(fmt::format("pipe: {} failed ({})", what, why));
  } catch (...) {
  }
}

}  // namespace

void log_connection_failure(const ServeHandlers& handlers, std::string_view why) noexcept {
  log_failure(handlers, "a connection", why);
}

void serve_connection(PipeConnection& connection, const ServeHandlers& handlers) {
  std::optional<std::string> text;
  try {
    text = read_request_text(connection);
  } catch (const std::exception& e) {
    log_connection_failure(handlers, e.what());
    return;
  } catch (...) {
    log_connection_failure(handlers, "unknown exception");
    return;
  }
  serve_request_text(std::move(text), connection, handlers);
}

void serve_request_text(std::optional<std::string> text, PipeConnection& connection,
                        const ServeHandlers& handlers) {
  try {
    const auto& log_dropped = handlers.log_dropped_client ? handlers.log_dropped_client : handlers.log;
    if (!text) {
      log_dropped(dropped_silent_client_line());
      return;
    }
    // Begun only once a text exists, so a silent client never counts as work. Declared outside the
    // inner try so that it lives until write_reply has returned.
    std::optional<ServiceWork> work = ServiceWork::begin();
    Response reply;
    try {
      reply = work ? serve_request(first_line(*text), connection, handlers)
                   : Response::failure("the service is stopping");
    } catch (const ProcessEnding&) {
      // ProcessEnding does not derive from std::exception; without its own clause, catch (...)
      // would answer it as a failed request.
      return;
    } catch (const std::exception& e) {
      log_failure(handlers, "a request", e.what());
      // The client gets a fixed text; the exception's own message goes only to the log.
      reply = Response::failure(std::string(kRequestFailedText));
    } catch (...) {
      log_failure(handlers, "a request", "unknown exception");
      reply = Response::failure(std::string(kRequestFailedText));
    }
    std::string wire = encode_response(reply);
    wire += '\n';
    // Only a timeout is logged; a Failed write ends the connection silently.
    if (connection.write_reply(wire) == PipeConnection::WriteResult::TimedOut)
      log_dropped(fmt::format("pipe: dropped a client that did not take its reply within {} s",
                              kClientDeadline.count() / 1000));
  } catch (const std::exception& e) {
    log_failure(handlers, "a connection", e.what());
  } catch (...) {
    log_failure(handlers, "a connection", "unknown exception");
  }
}

ServeHandlers system_serve_handlers() {
  ServeHandlers h;
  h.handle_request = [](const Request& r, ClientProcess& requester) { return handle_request(r, requester); };
  h.accept_update = [](const std::function<qv::Result<std::string>()>& read,
                       std::string signature, ClientProcess& requester) {
    return accept_update(read, std::move(signature), requester);
  };
  h.log = [](std::string_view m) { helper_log(m); };
  // Static, so that every copy of the handlers shares one limiter and its count, and the
  // captureless lambda below can reach it.
  static FloodLimitedLog dropped_clients(
      FloodLimitedLog::Clock::now, [](std::string_view m) { helper_log(m); }, dropped_clients_count_line);
  h.log_dropped_client = [](std::string_view m) { dropped_clients.log(m); };
  // std::_Exit runs no destructors or atexit handlers, so no cleanup runs on a reading thread that
  // may still hold the client's identity.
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
