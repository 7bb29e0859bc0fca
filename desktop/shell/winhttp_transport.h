// The page's HTTP client's transport on Windows: WinHTTP in its asynchronous mode, each exchange
// driven by WinHTTP's completions (sent, head arrived, body piece read), the head reported once
// it has arrived and the body piece by piece as it arrives. Progress is carried to the main
// thread by `to_main` (called from WinHTTP's threads, so it must be safe to call from any
// thread) and reported to the sessions there. Cancelling closes the exchange's request handle,
// which is how WinHTTP ends an exchange in flight; nothing more is reported for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "http_client.h"

namespace qv::shell {

class WinHttpTransport final : public HttpTransportPort {
 public:
  using ToMain = std::function<void(std::function<void()>)>;
  WinHttpTransport(ToMain to_main, HttpEvents& events);
  // Closes every exchange; progress still queued for the main thread is dropped when it runs.
  ~WinHttpTransport() override;

  void start(std::uint64_t rid, FetchRequest request) override;
  void cancel(std::uint64_t rid) override;

  struct Core;
  struct Exchange;

 private:
  std::shared_ptr<Core> core_;
  std::map<std::uint64_t, std::weak_ptr<Exchange>> exchanges_;  // main thread only
};

}  // namespace qv::shell
