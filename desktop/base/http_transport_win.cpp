// WinHTTP back end of the native REST client's transport. WinHTTP has per-phase time-outs only,
// so before every blocking call the phase time-outs are set to what is left of the request's
// limit, and the exchange fails once the limit has passed.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>

#include "http_transport.h"
#include "qv/utf.h"

namespace qv::desktop {

namespace {

struct InternetHandle {
  HINTERNET h = nullptr;
  explicit InternetHandle(HINTERNET handle) : h(handle) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (h) WinHttpCloseHandle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

std::string last_error_text(const char* what) {
  DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT) return std::string(what) + ": operation timed out";
  return std::string(what) + " failed (WinHTTP error " + std::to_string(code) + ")";
}

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : end_(std::chrono::steady_clock::now() + limit) {}
  // Milliseconds left, at least 1 while time remains; 0 once the limit has passed.
  int left_ms() const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    end_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, 0x7FFFFFFF));
  }
  // Narrows every phase time-out of `request` to what is left; false once nothing is left.
  bool arm(HINTERNET request) const {
    int left = left_ms();
    if (left == 0) return false;
    DWORD response_limit = static_cast<DWORD>(left);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response_limit,
                     sizeof(response_limit));
    return WinHttpSetTimeouts(request, left, left, left, left) != FALSE;
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

class WinHttpTransport final : public HttpTransport {
 public:
  Result<HttpReply> send(const HttpRequest& request) override {
    const std::string timed_out = "request timed out after " +
                                  std::to_string(request.limit.count()) + " ms";
    Deadline deadline(request.limit);

    std::wstring url = to_wide(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return err("invalid URL: " + request.url);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
      return err("unsupported URL scheme: " + request.url);
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // A session of its own per request: nothing is pooled between requests.
    InternetHandle session(WinHttpOpen(L"qorva-desktop", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                       WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) {
      session.h = WinHttpOpen(L"qorva-desktop", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    }
    if (!session) return err(last_error_text("WinHttpOpen"));
    InternetHandle connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
    if (!connection) return err(last_error_text("WinHttpConnect"));
    DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
    std::wstring method = to_wide(request.method);
    InternetHandle req(WinHttpOpenRequest(connection.h, method.c_str(), path.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          flags));
    if (!req) return err(last_error_text("WinHttpOpenRequest"));

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));

    for (const auto& header : request.headers) {
      std::wstring line = to_wide(header.name + ": " + header.value);
      if (!WinHttpAddRequestHeaders(req.h, line.c_str(), static_cast<DWORD>(line.size()),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return err(last_error_text("WinHttpAddRequestHeaders"));
      }
    }

    const std::string payload = request.body.value_or(std::string());
    if (!deadline.arm(req.h)) return err(timed_out);
    if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            payload.empty() ? WINHTTP_NO_REQUEST_DATA
                                            : const_cast<char*>(payload.data()),
                            static_cast<DWORD>(payload.size()),
                            static_cast<DWORD>(payload.size()), 0)) {
      return err(deadline.left_ms() == 0 ? timed_out : last_error_text("WinHttpSendRequest"));
    }
    if (!deadline.arm(req.h)) return err(timed_out);
    if (!WinHttpReceiveResponse(req.h, nullptr)) {
      return err(deadline.left_ms() == 0 ? timed_out : last_error_text("WinHttpReceiveResponse"));
    }

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return err(last_error_text("WinHttpQueryHeaders"));
    }

    std::string body;
    char buffer[16 * 1024];
    for (;;) {
      // Ask what has arrived and read only that, so that no read waits past the deadline.
      if (!deadline.arm(req.h)) return err(timed_out);
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req.h, &available)) {
        return err(deadline.left_ms() == 0 ? timed_out
                                           : last_error_text("WinHttpQueryDataAvailable"));
      }
      if (available == 0) break;
      DWORD read = 0;
      DWORD want = std::min<DWORD>(available, sizeof(buffer));
      if (!WinHttpReadData(req.h, buffer, want, &read)) {
        return err(deadline.left_ms() == 0 ? timed_out : last_error_text("WinHttpReadData"));
      }
      if (read == 0) break;
      body.append(buffer, read);
    }
    return HttpReply{static_cast<int>(status), std::move(body)};
  }
};

}  // namespace

std::unique_ptr<HttpTransport> make_system_http_transport() {
  return std::make_unique<WinHttpTransport>();
}

}  // namespace qv::desktop
