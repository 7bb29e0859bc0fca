// The page's HTTP client's transport on Linux: libcurl's multi interface on one worker thread.
// Progress is carried to the main thread by `to_main` and reported to the sessions there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "http_client.h"

namespace qv::shell {

class CurlTransport final : public HttpTransportPort {
 public:
  using ToMain = std::function<void(std::function<void()>)>;
  CurlTransport(ToMain to_main, HttpEvents& events);
  ~CurlTransport() override;

  void start(std::uint64_t rid, FetchRequest request) override;
  void cancel(std::uint64_t rid) override;

  struct Transfer;
  // Carries `fn` to the main thread; the sessions are reached only there.
  void notify(std::function<void()> fn);
  HttpEvents& events() { return events_; }

 private:
  void loop();
  void begin(std::uint64_t rid, FetchRequest request);
  void finish(std::uint64_t rid);

  ToMain to_main_;
  HttpEvents& events_;
  void* multi_ = nullptr;
  std::mutex mu_;
  std::vector<std::pair<std::uint64_t, FetchRequest>> starts_;
  std::vector<std::uint64_t> cancels_;
  bool stop_ = false;
  std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;  // worker thread only
  std::thread worker_;
};

}  // namespace qv::shell
