// libcurl back end of the native REST client's transport.
#include <curl/curl.h>

#include <mutex>

#include "http_transport.h"

namespace qv::desktop {

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport final : public HttpTransport {
 public:
  Result<HttpReply> send(const HttpRequest& request) override {
    static std::once_flag init;
    std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return err("cannot create a libcurl handle");
    CURL* h = easy.get();

    // The header list in the caller's order. libcurl would add a form Content-Type to a POST
    // that has none, so an empty one cancels it for body-less requests.
    curl_slist* raw = nullptr;
    bool has_content_type = false;
    for (const auto& header : request.headers) {
      if (curl_strnequal(header.name.c_str(), "Content-Type", 13)) has_content_type = true;
      // libcurl takes "Name:" with nothing after it for "drop this header"; "Name;" sends it
      // with an empty value.
      std::string line =
          header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      raw = curl_slist_append(raw, line.c_str());
    }
    if (!has_content_type) raw = curl_slist_append(raw, "Content-Type:");
    raw = curl_slist_append(raw, "Expect:");
    std::unique_ptr<curl_slist, ListDeleter> headers(raw);

    std::string body;
    char error_text[CURL_ERROR_SIZE] = {0};
    const std::string& payload = request.body ? *request.body : empty_;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      }
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      std::string text = curl_easy_strerror(rc);
      if (error_text[0] != '\0') text += std::string(": ") + error_text;
      return err(std::move(text));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return HttpReply{static_cast<int>(status), std::move(body)};
  }

 private:
  const std::string empty_;
};

}  // namespace

std::unique_ptr<HttpTransport> make_system_http_transport() {
  return std::make_unique<CurlTransport>();
}

}  // namespace qv::desktop
