// WinHTTP back end of the native REST client's transport: blocking calls on a session of the
// request's own (nothing pooled between requests), the whole reply read within the request's
// limit (winhttp_util_win.h).
#include <algorithm>

#include "http_transport.h"
#include "winhttp_util_win.h"

namespace qv::desktop {

namespace {

class WinHttpTransport final : public HttpTransport {
 public:
  Result<HttpReply> send(const HttpRequest& request) override {
    winhttp::Deadline deadline(request.limit);
    auto session = winhttp::open_session(0);
    if (!session) return err(session.error());
    auto open = winhttp::open_request(session->get(), request.method, request.url);
    if (!open) return err(open.error());
    HINTERNET req = open->request.get();

    for (const auto& header : request.headers) {
      if (!winhttp::add_header(req, header.name, header.value,
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
        return err(winhttp::last_error_text("WinHttpAddRequestHeaders"));
      }
    }

    const std::string payload = request.body.value_or(std::string());
    if (!deadline.arm(req)) return err(deadline.timed_out());
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            payload.empty() ? WINHTTP_NO_REQUEST_DATA
                                            : const_cast<char*>(payload.data()),
                            static_cast<DWORD>(payload.size()),
                            static_cast<DWORD>(payload.size()), 0)) {
      return err(deadline.last_failure("WinHttpSendRequest"));
    }
    if (!deadline.arm(req)) return err(deadline.timed_out());
    if (!WinHttpReceiveResponse(req, nullptr)) {
      return err(deadline.last_failure("WinHttpReceiveResponse"));
    }
    auto status = winhttp::status_code(req);
    if (!status) return err(status.error());

    std::string body;
    char buffer[16 * 1024];
    for (;;) {
      // Ask what has arrived and read only that, so that no read waits past the deadline.
      if (!deadline.arm(req)) return err(deadline.timed_out());
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(req, &available)) {
        return err(deadline.last_failure("WinHttpQueryDataAvailable"));
      }
      if (available == 0) break;
      DWORD read = 0;
      DWORD want = std::min<DWORD>(available, sizeof(buffer));
      if (!WinHttpReadData(req, buffer, want, &read)) {
        return err(deadline.last_failure("WinHttpReadData"));
      }
      if (read == 0) break;
      body.append(buffer, read);
    }
    return HttpReply{*status, std::move(body)};
  }
};

}  // namespace

std::unique_ptr<HttpTransport> make_system_http_transport() {
  return std::make_unique<WinHttpTransport>();
}

}  // namespace qv::desktop
