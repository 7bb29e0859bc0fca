// The configuration compiled into qorva-desktop: identity, the one window, the content security
// policy, the tray icon, the bundle, the update channel and the access-control list of what the
// page may call. Hosts come from the build (build_settings.h); nothing is read at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url_scope.h"

namespace qv::config {

struct Identity {
  std::string identifier;   // com.qorva.hr.desktop
  std::string product_name;  // Qorva HR
  std::string version;       // 1.0.26
  std::string authors;
  std::string description;
  std::string program_name;  // qorva-desktop
};

struct WindowConfig {
  std::string label;  // main
  std::string title;
  std::string page;   // index.html
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  std::optional<int> max_width, max_height;
  bool always_on_top = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

struct TrayConfig {
  std::string icon;     // icons/32x32.png
  std::string tooltip;  // shown while the program runs; never changed
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_bins;
};

struct BuildConfig {
  std::string frontend_dist;  // ../dist, relative to the configuration
  std::string dev_url;        // the development server
};

struct UpdaterConfig {
  bool dialog = true;                  // read by nothing: the page shows its own prompts
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of a minisign public-key file
};

// The one capability: pages of the window `main` served by the program itself.
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  // The shell operations the page may call, as "group|operation" facility names.
  std::vector<std::string> permissions;
  std::vector<UrlPattern> http_allow;
  std::vector<std::string> opener_schemes;
};

struct AppConfig {
  Identity identity;
  WindowConfig window;
  std::vector<CspDirective> csp;
  TrayConfig tray;
  BundleConfig bundle;
  BuildConfig build;
  UpdaterConfig updater;
  Capability capability;
  // The program's own origin, under which the embedded pages are served.
  std::string app_scheme;  // qorva
  std::string app_host;    // localhost
  std::string app_origin() const { return app_scheme + "://" + app_host; }
  // Development builds load the web interface's development server instead of the embedded files.
  bool dev_server = false;
  // The address the window opens, and the origin of the pages that get the bridge's permissions.
  std::string start_url() const;
  std::string page_origin() const;
};

// Assembles the configuration from constants and the build's host settings.
AppConfig build_app_config();

// The policy as a header value: directives in order, "; " between them. `script_hashes`
// ("'sha256-…'") are the shell's own injected scripts, added as a script-src after 'self'.
std::string csp_header(const AppConfig& config, const std::vector<std::string>& script_hashes);

// Whether the page may call the shell operation `facility` (the name after "shell|").
bool acl_allows(const AppConfig& config, std::string_view facility);
// Whether the page's HTTP client may send a request to `url`.
bool http_url_allowed(const AppConfig& config, std::string_view url);
// Whether the opener may hand `url` to the system: http, https, mailto and tel only.
bool opener_url_allowed(const AppConfig& config, std::string_view url);

// The update channel's address for the running build: {{target}} the OS word, {{arch}} the
// processor architecture, {{current_version}} the configured version.
std::string updater_endpoint(const AppConfig& config, std::string_view target, std::string_view arch);

}  // namespace qv::config
