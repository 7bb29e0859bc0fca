#include "winhttp_transport.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv/unicode.h"
#include "qv/utf.h"
#include "winhttp_util_win.h"

namespace qv::shell {

namespace winhttp = desktop::winhttp;

namespace {

// The body is read in pieces of at most this many bytes.
constexpr std::size_t kReadSize = 64 * 1024;

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length);

std::wstring query_raw_headers(HINTERNET request) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           text.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The status line's reason and the header lines, in the order they arrived.
void parse_raw_head(std::string_view raw, ResponseHead& head) {
  bool status_line = true;
  while (!raw.empty()) {
    std::size_t end = raw.find("\r\n");
    std::string_view line = raw.substr(0, end);
    raw.remove_prefix(end == std::string_view::npos ? raw.size() : end + 2);
    if (status_line) {
      status_line = false;
      // "HTTP/1.1 200 OK": the reason follows the second space.
      std::size_t sp1 = line.find(' ');
      std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 != std::string_view::npos) head.status_text = std::string(line.substr(sp2 + 1));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(line.substr(0, colon)),
                              std::string(trim_ascii(line.substr(colon + 1))));
  }
}

const char* api_name(DWORD_PTR api) {
  switch (api) {
    case API_RECEIVE_RESPONSE: return "WinHttpReceiveResponse";
    case API_QUERY_DATA_AVAILABLE: return "WinHttpQueryDataAvailable";
    case API_READ_DATA: return "WinHttpReadData";
    case API_WRITE_DATA: return "WinHttpWriteData";
    case API_SEND_REQUEST: return "WinHttpSendRequest";
    default: return "WinHTTP";
  }
}

}  // namespace

// What the transport and its exchanges share; outlives the transport while WinHTTP still holds
// an exchange.
struct WinHttpTransport::Core {
  ToMain to_main;
  HttpEvents* events = nullptr;
  // Held while an exchange takes a step (none of them waits) and while the transport closes
  // exchanges, so that no call is made on a handle once it is closed.
  std::recursive_mutex mu;
  std::atomic<bool> alive{true};
  winhttp::Handle session;
  std::string session_error;
};

// One exchange: a step per completion WinHTTP reports. Everything but `cancelled` is used under
// core->mu.
struct WinHttpTransport::Exchange {
  std::shared_ptr<Core> core;
  std::uint64_t rid = 0;
  FetchRequest request;
  winhttp::Deadline deadline;
  // Set on the main thread by cancel(); progress already queued for the main thread is dropped.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // WinHTTP's hold on the exchange (its callbacks' context), from opening until the request
  // handle's closing is reported.
  std::shared_ptr<Exchange> self;
  HINTERNET request_handle = nullptr;  // the value the callbacks name
  HINTERNET req = nullptr;             // null once closed
  HINTERNET connection = nullptr;
  std::vector<HINTERNET> to_close;     // closed by the caller once it has let go of core->mu
  std::vector<char> buffer = std::vector<char>(kReadSize);

  Exchange(std::shared_ptr<Core> c, std::uint64_t r, FetchRequest fr)
      : core(std::move(c)),
        rid(r),
        request(std::move(fr)),
        deadline(request.timeout_ms ? std::optional(std::chrono::milliseconds(*request.timeout_ms))
                                    : std::nullopt) {}

  void report(std::function<void(HttpEvents&)> fn) {
    if (!core->alive || *cancelled) return;
    core->to_main([core = core, cancelled = cancelled, fn = std::move(fn)] {
      if (core->alive && !*cancelled) fn(*core->events);
    });
  }
  // No call is made on the handles from here on; they are closed once core->mu is let go.
  void close() {
    if (req) to_close.push_back(req);
    if (connection) to_close.push_back(connection);
    req = connection = nullptr;
  }
  void finish(Status status) {
    const std::uint64_t r = rid;
    report([r, status](HttpEvents& e) { e.on_end(r, status); });
    close();
  }
  void fail(const char* what) { finish(err(deadline.last_failure(what))); }

  void send() {
    if (!deadline.arm(req)) return finish(err(deadline.timed_out()));
    const DWORD size = request.body ? static_cast<DWORD>(request.body->size()) : 0;
    void* data = size ? request.body->data() : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, size, size,
                            reinterpret_cast<DWORD_PTR>(this)))
      fail("WinHttpSendRequest");
  }
  void receive() {
    if (!deadline.arm(req)) return finish(err(deadline.timed_out()));
    if (!WinHttpReceiveResponse(req, nullptr)) fail("WinHttpReceiveResponse");
  }
  void head() {
    auto status = winhttp::status_code(req);
    if (!status) return finish(err(status.error()));
    ResponseHead h;
    h.status = *status;
    parse_raw_head(from_wide(query_raw_headers(req)), h);
    // No redirect is followed: the reply is the requested URL's.
    h.url = request.url;
    const std::uint64_t r = rid;
    report([r, h = std::move(h)](HttpEvents& e) mutable { e.on_head(r, std::move(h)); });
    query();
  }
  void query() {
    if (!deadline.arm(req)) return finish(err(deadline.timed_out()));
    if (!WinHttpQueryDataAvailable(req, nullptr)) fail("WinHttpQueryDataAvailable");
  }
  void read(DWORD available) {
    if (available == 0) return finish({});
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
    if (!WinHttpReadData(req, buffer.data(), want, nullptr)) fail("WinHttpReadData");
  }
  void piece(DWORD size) {
    if (size == 0) return finish({});
    const std::uint64_t r = rid;
    report([r, bytes = std::string(buffer.data(), size)](HttpEvents& e) mutable {
      e.on_data(r, std::move(bytes));
    });
    query();
  }

  void step(DWORD status, void* info, DWORD length) {
    if (!req) return;  // closed: what completes now is dropped
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE: return receive();
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE: return head();
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: return read(*static_cast<DWORD*>(info));
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE: return piece(length);
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
        return finish(err(deadline.failure(api_name(result->dwResult), result->dwError)));
      }
      default: return;
    }
  }
};

namespace {

void close_all(std::vector<HINTERNET>& handles) {
  for (HINTERNET h : handles) WinHttpCloseHandle(h);
  handles.clear();
}

void CALLBACK on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  auto* raw = reinterpret_cast<WinHttpTransport::Exchange*>(context);
  if (!raw) return;
  // Held until the end, past the lock: the closing report lets go of WinHTTP's hold.
  std::shared_ptr<WinHttpTransport::Exchange> x;
  std::vector<HINTERNET> to_close;
  {
    std::lock_guard lock(raw->core->mu);
    x = raw->self;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
      if (handle == raw->request_handle) raw->self.reset();
    } else {
      raw->step(status, info, length);
    }
    to_close.swap(raw->to_close);
  }
  close_all(to_close);
}

}  // namespace

WinHttpTransport::WinHttpTransport(ToMain to_main, HttpEvents& events)
    : core_(std::make_shared<Core>()) {
  core_->to_main = std::move(to_main);
  core_->events = &events;
  auto session = winhttp::open_session(WINHTTP_FLAG_ASYNC);
  if (session) core_->session = std::move(*session);
  else core_->session_error = session.error();
}

WinHttpTransport::~WinHttpTransport() {
  std::vector<HINTERNET> to_close;
  {
    std::lock_guard lock(core_->mu);
    core_->alive = false;
    for (auto& [rid, weak] : exchanges_) {
      if (auto x = weak.lock()) {
        *x->cancelled = true;
        x->close();
        to_close.insert(to_close.end(), x->to_close.begin(), x->to_close.end());
        x->to_close.clear();
      }
    }
  }
  close_all(to_close);
  // WinHTTP may still report on the closed exchanges; they hold what those reports need.
  core_->session = winhttp::Handle();
}

void WinHttpTransport::start(std::uint64_t rid, FetchRequest request) {
  std::erase_if(exchanges_, [](const auto& kv) { return kv.second.expired(); });
  auto x = std::make_shared<Exchange>(core_, rid, std::move(request));
  auto fail = [&](std::string text) { x->report([rid, text](HttpEvents& e) { e.on_end(rid, err(text)); }); };
  if (!core_->session) return fail(core_->session_error);
  auto open = winhttp::open_request(core_->session.get(), x->request.method, x->request.url);
  if (!open) return fail(open.error());
  HINTERNET req = open->request.get();
  for (const auto& [name, value] : x->request.headers) {
    if (!winhttp::add_header(req, name, value, WINHTTP_ADDREQ_FLAG_ADD))
      return fail(winhttp::last_error_text("WinHttpAddRequestHeaders"));
  }
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(x.get());
  WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  if (WinHttpSetStatusCallback(req, on_status,
                               WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                               0) == WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(winhttp::last_error_text("WinHttpSetStatusCallback"));
  exchanges_[rid] = x;
  std::vector<HINTERNET> to_close;
  {
    std::lock_guard lock(core_->mu);
    x->self = x;
    x->request_handle = req;
    x->req = open->request.release();
    x->connection = open->connection.release();
    x->send();
    to_close.swap(x->to_close);
  }
  close_all(to_close);
}

void WinHttpTransport::cancel(std::uint64_t rid) {
  auto it = exchanges_.find(rid);
  if (it == exchanges_.end()) return;
  auto x = it->second.lock();
  exchanges_.erase(it);
  if (!x) return;
  *x->cancelled = true;
  std::vector<HINTERNET> to_close;
  {
    std::lock_guard lock(core_->mu);
    x->close();
    to_close.swap(x->to_close);
  }
  close_all(to_close);
}

}  // namespace qv::shell
