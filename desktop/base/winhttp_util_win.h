// What the WinHTTP clients share (the REST client's blocking transport and the page's HTTP
// client): requests opened with no redirect followed, the exchange bounded by a deadline, and the
// failure texts.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::desktop::winhttp {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET handle) : h_(handle) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle();

  HINTERNET get() const { return h_; }
  // Hands the handle over to the caller, who closes it.
  HINTERNET release();
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// A WinHTTP session through the system's automatic proxy where available, else the default one;
// `flags` as WinHttpOpen takes them (WINHTTP_FLAG_ASYNC).
Result<Handle> open_session(DWORD flags);

// A request handle with the connection it was opened on (close the request first).
struct OpenRequest {
  Handle connection;
  Handle request;
};

// Opens `method` on an http/https `url` in `session`: redirects neither followed nor allowed,
// keep-alive off; HTTPS verifies the certificate.
Result<OpenRequest> open_request(HINTERNET session, const std::string& method, const std::string& url);

// Adds one request header line "name: value" with the given WINHTTP_ADDREQ_FLAG_* flags.
bool add_header(HINTERNET request, std::string_view name, std::string_view value, DWORD flags);

// "<what> failed (WinHTTP error N)", or "<what>: operation timed out".
std::string error_text(const char* what, DWORD code);
// error_text of GetLastError().
std::string last_error_text(const char* what);

Result<int> status_code(HINTERNET request);

// WinHTTP has per-phase time-outs only, so before every call that waits the phase time-outs are
// set to what is left of the exchange's limit, and the exchange fails once the limit has passed.
// Without a limit, sending and receiving wait as long as the peer takes.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit);
  // Milliseconds left, at least 1 while time remains; 0 once the limit has passed.
  int left_ms() const;
  // Narrows every phase time-out of `request` to what is left; false once nothing is left.
  bool arm(HINTERNET request) const;
  std::string timed_out() const;
  // The failure of a call: the time-out once the limit has passed, else error_text.
  std::string failure(const char* what, DWORD code) const;
  std::string last_failure(const char* what) const { return failure(what, GetLastError()); }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace qv::desktop::winhttp
