#include "winhttp_util_win.h"

#include <algorithm>

#include "qv/utf.h"

namespace qv::desktop::winhttp {

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    if (h_) WinHttpCloseHandle(h_);
    h_ = other.release();
  }
  return *this;
}

Handle::~Handle() {
  if (h_) WinHttpCloseHandle(h_);
}

HINTERNET Handle::release() {
  HINTERNET h = h_;
  h_ = nullptr;
  return h;
}

std::string error_text(const char* what, DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT) return std::string(what) + ": operation timed out";
  return std::string(what) + " failed (WinHTTP error " + std::to_string(code) + ")";
}

std::string last_error_text(const char* what) { return error_text(what, GetLastError()); }

Result<Handle> open_session(DWORD flags) {
  Handle session(WinHttpOpen(L"qorva-desktop", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
  if (!session) {
    session = Handle(WinHttpOpen(L"qorva-desktop", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, flags));
  }
  if (!session) return err(last_error_text("WinHttpOpen"));
  return session;
}

Result<OpenRequest> open_request(HINTERNET session, const std::string& method, const std::string& url_text) {
  std::wstring url = to_wide(url_text);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return err("invalid URL: " + url_text);
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return err("unsupported URL scheme: " + url_text);
  }
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  OpenRequest open;
  open.connection = Handle(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
  if (!open.connection) return err(last_error_text("WinHttpConnect"));
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  std::wstring verb = to_wide(method);
  open.request = Handle(WinHttpOpenRequest(open.connection.get(), verb.c_str(), path.c_str(),
                                           nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!open.request) return err(last_error_text("WinHttpOpenRequest"));

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(open.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(open.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  return open;
}

bool add_header(HINTERNET request, std::string_view name, std::string_view value, DWORD flags) {
  std::string line(name);
  line += ": ";
  line += value;
  std::wstring wide = to_wide(line);
  return WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()), flags) !=
         FALSE;
}

Result<int> status_code(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return err(last_error_text("WinHttpQueryHeaders"));
  }
  return static_cast<int>(status);
}

Deadline::Deadline(std::optional<std::chrono::milliseconds> limit)
    : limit_(limit),
      end_(std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0))) {}

int Deadline::left_ms() const {
  if (!limit_) return 0x7FFFFFFF;
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
          .count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
}

bool Deadline::arm(HINTERNET request) const {
  if (!limit_) {
    // The connection keeps WinHTTP's own time-out; the rest waits for the peer.
    DWORD response_limit = INFINITE;
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                     sizeof(response_limit));
    return WinHttpSetTimeouts(request, 0, 60'000, 0, 0) != FALSE;
  }
  int left = left_ms();
  if (left == 0) return false;
  DWORD response_limit = static_cast<DWORD>(left);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                   sizeof(response_limit));
  return WinHttpSetTimeouts(request, left, left, left, left) != FALSE;
}

std::string Deadline::timed_out() const {
  return "request timed out after " +
         std::to_string(limit_.value_or(std::chrono::milliseconds(0)).count()) + " ms";
}

std::string Deadline::failure(const char* what, DWORD code) const {
  return left_ms() == 0 ? timed_out() : error_text(what, code);
}

}  // namespace qv::desktop::winhttp
