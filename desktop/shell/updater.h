// The shell's updater: asks the configured update channel whether a newer release exists and
// downloads a release's package, accepting it only when its minisign signature verifies with the
// configured public key. The channel answers 204 (nothing newer) or 200 with
// {"version", "notes", "pub_date", "url", "signature"}, the signature being the Base64 text of
// a minisign signature file. Blocking: callers run it off the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_config.h"
#include "http_transport.h"
#include "qv/result.h"

namespace qv::shell {

struct Release {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> notes;
  std::string url;
  std::string signature;  // Base64 of the signature file, as the channel gave it
};

// Per downloaded piece: its length and the whole length when the reply told it.
using DownloadProgress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  Updater(const config::AppConfig& config, std::shared_ptr<desktop::HttpTransport> transport,
          std::string target, std::string arch);

  std::string endpoint() const;
  // nullopt when the channel offers nothing newer than the running version.
  Result<std::optional<Release>> check() const;
  // The package's bytes, once their signature has been verified.
  Result<std::string> download(const Release& release, const DownloadProgress& progress = {}) const;

 private:
  const config::AppConfig& config_;
  std::shared_ptr<desktop::HttpTransport> transport_;
  std::string target_, arch_;
};

// Verifies `package` against the Base64 signature-file text and the Base64 public-key text.
Status verify_release_signature(std::string_view package, std::string_view signature_b64,
                                std::string_view pubkey_b64);

// Dotted numeric versions ("1.0.26"); nullopt when either is not one.
std::optional<int> compare_dotted_versions(std::string_view a, std::string_view b);

// The updater that run_app registered, for the native side (the silent update).
// An HTTP status with its standard reason phrase ("404 Not Found"), or "<unknown status code>" after
// a code that has none.
std::string http_status_line(int status);

void set_app_updater(std::shared_ptr<Updater> updater);
std::shared_ptr<Updater> app_updater();

}  // namespace qv::shell
