/*
 * Runs HTTP requests on one worker thread and reports their progress through to_main_. start() and
 * cancel() only queue work under mu_ and wake the worker; loop() takes the queues, opens or drops
 * transfers, lets curl run and collects the finished ones. curl calls on_header and on_body on the
 * worker, and they hand copies to notify(), as loop() does for the end. transfers_ needs no lock,
 * because only the worker touches it until the destructor has joined that thread.
 */
#include "curl_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "qv/unicode.h"

namespace qv::shell {

struct CurlTransport::Transfer {
  CurlTransport* owner = nullptr;
  std::uint64_t rid = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string body;
  ResponseHead head;
  bool head_sent = false;
  char error[CURL_ERROR_SIZE] = {};

  // The easy handle goes first, since it still points at the header list. It must already be out
  // of the multi handle, which finish() and ~CurlTransport() see to.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

namespace {

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return ascii_lower(h.first) == ascii_lower(name); });
}

size_t on_header(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<CurlTransport::Transfer*>(p);
  std::string_view line(data, size * count);
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n')) trimmed.remove_suffix(1);
  if (trimmed.substr(0, 5) == "HTTP/") {
    // A new block of headers (after an interim 1xx reply there is another).
    t->head = {};
    auto sp1 = trimmed.find(' ');
    if (sp1 != std::string_view::npos) {
      // "HTTP/1.1 200 OK" leaves "200 OK", hence status 200 and text "OK"; "HTTP/2 200 " leaves
      // four characters and so no text.
      std::string_view rest = trimmed.substr(sp1 + 1);
      t->head.status = std::atoi(std::string(rest.substr(0, 3)).c_str());
      if (rest.size() > 4) t->head.status_text = std::string(rest.substr(4));
    }
  } else if (trimmed.empty()) {
    // The blank line closes a block of headers. Interim 1xx blocks are not reported, and head_sent
    // keeps a second head from following the first.
    if (t->head.status >= 200 && !t->head_sent) {
      t->head_sent = true;
      char* url = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &url);
      t->head.url = url ? url : "";
      auto* owner = t->owner;
      auto rid = t->rid;
      owner->notify([owner, rid, head = t->head]() mutable { owner->events().on_head(rid, std::move(head)); });
    }
  } else if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    std::string name(trimmed.substr(0, colon));
    std::string value(trim_ascii(trimmed.substr(colon + 1)));
    t->head.headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<CurlTransport::Transfer*>(p);
  auto* owner = t->owner;
  auto rid = t->rid;
  // curl's buffer is valid only during this call, so the bytes are copied before they cross
  // threads.
  owner->notify([owner, rid, bytes = std::string(data, size * count)]() mutable {
    owner->events().on_data(rid, std::move(bytes));
  });
  // Any other count would make curl abort the transfer.
  return size * count;
}

}  // namespace

CurlTransport::CurlTransport(ToMain to_main, HttpEvents& events)
    : to_main_(std::move(to_main)), events_(events) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  // Started last, because loop() uses multi_ at once.
  worker_ = std::thread([this] { loop(); });
}

CurlTransport::~CurlTransport() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  worker_.join();
  // Transfers still open are dropped without an on_end. Each handle leaves the multi handle before
  // it is freed, and the multi handle itself goes last.
  for (auto& [rid, t] : transfers_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), t->easy);
  transfers_.clear();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void CurlTransport::notify(std::function<void()> fn) { to_main_(std::move(fn)); }

void CurlTransport::start(std::uint64_t rid, FetchRequest request) {
  {
    std::lock_guard lock(mu_);
    starts_.emplace_back(rid, std::move(request));
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlTransport::cancel(std::uint64_t rid) {
  {
    std::lock_guard lock(mu_);
    cancels_.push_back(rid);
  }
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void CurlTransport::begin(std::uint64_t rid, FetchRequest req) {
  auto t = std::make_unique<Transfer>();
  t->owner = this;
  t->rid = rid;
  t->easy = curl_easy_init();
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are reported to the session as they come, not followed.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  // curl keeps this raw pointer; moving the unique_ptr into transfers_ later leaves the Transfer
  // at the same address.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Limits the whole transfer; without it curl sets no overall limit.
  if (req.timeout_ms) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(*req.timeout_ms));
  for (const auto& [name, value] : req.headers) {
    // "Name;" is how curl sends a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Only what the page asked for: no Expect handshake, no Content-Type of curl's own.
  t->headers = curl_slist_append(t->headers, "Expect:");
  if (!has_header(req.headers, "Content-Type")) t->headers = curl_slist_append(t->headers, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || req.body) {
    // A body makes curl send POST by default, so even a GET with a body needs its method named.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    t->body = std::move(*req.body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    // curl doesn't copy these bytes, so they live in the Transfer; the explicit size lets them
    // hold NULs.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
  }
  curl_multi_add_handle(static_cast<CURLM*>(multi_), e);
  transfers_[rid] = std::move(t);
}

void CurlTransport::finish(std::uint64_t rid) {
  auto it = transfers_.find(rid);
  if (it == transfers_.end()) return;
  curl_multi_remove_handle(static_cast<CURLM*>(multi_), it->second->easy);
  transfers_.erase(it);
}

void CurlTransport::loop() {
  auto* multi = static_cast<CURLM*>(multi_);
  while (true) {
    std::vector<std::pair<std::uint64_t, FetchRequest>> starts;
    std::vector<std::uint64_t> cancels;
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      starts.swap(starts_);
      cancels.swap(cancels_);
    }
    // Starts go before cancels, so a request started and cancelled within one round is found and
    // dropped.
    for (auto& [rid, req] : starts) begin(rid, std::move(req));
    for (auto rid : cancels) finish(rid);
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto found = std::find_if(transfers_.begin(), transfers_.end(),
                                [&](const auto& kv) { return kv.second->easy == msg->easy_handle; });
      if (found == transfers_.end()) continue;
      std::uint64_t rid = found->first;
      Status status;
      // Only failures of the transfer itself count here; a 404 reply still ends with success.
      if (msg->data.result != CURLE_OK) {
        std::string text = found->second->error[0] ? found->second->error
                                                   : curl_easy_strerror(msg->data.result);
        status = err(text);
      }
      notify([this, rid, status]() { events_.on_end(rid, status); });
      // Comes last, because removing the handle invalidates `msg` and the erase invalidates
      // `found`; the id and error text were copied out above.
      finish(rid);
    }
    // Sleeps until a socket is ready, a wakeup arrives or a second passes. A wakeup sent before
    // this call makes it return at once, so newly queued work doesn't wait out the second.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace qv::shell
