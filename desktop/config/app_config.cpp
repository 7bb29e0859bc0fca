#include "app_config.h"

#include <algorithm>

#include "app_version.h"
#include "build_settings.h"

namespace qv::config {
namespace {

constexpr const char* kDevApiOrigin = "http://127.0.0.1:3005";

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::vector<std::string> prefixed(std::string_view group, std::initializer_list<const char*> ops) {
  std::vector<std::string> out;
  for (const char* op : ops) out.push_back(std::string(group) + "_" + op);
  return out;
}

// What the page may call, by group (the names after "shell|").
std::vector<std::string> permissions() {
  std::vector<std::vector<std::string>> groups = {
      prefixed("app", {"version", "name", "shell_version", "identifier", "bundle_type",
                       "register_listener", "remove_listener"}),
      prefixed("event", {"emit", "emit_to", "listen", "unlisten"}),
      prefixed("image", {"new", "from_bytes", "from_path", "rgba", "size"}),
      prefixed("menu", {"new", "create_default", "get", "append", "prepend", "insert", "remove",
                        "remove_at", "items", "popup", "text", "set_text", "set_icon",
                        "set_accelerator", "is_checked", "set_checked", "is_enabled",
                        "set_enabled", "set_as_app_menu", "set_as_window_menu",
                        "set_as_help_menu"}),
      prefixed("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                        "resolve", "resolve_directory"}),
      prefixed("resources", {"close"}),
      prefixed("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                        "set_title", "set_tooltip", "set_visible"}),
      prefixed("webview", {"get_all", "position", "size", "toggle_devtools"}),
      // Window queries, then the window changes (the close request's interception is how the
      // page listens for it).
      prefixed("window", {"available_monitors", "current_monitor", "primary_monitor",
                          "monitor_from_point", "cursor_position", "get_all", "inner_position",
                          "outer_position", "inner_size", "outer_size", "scale_factor", "theme",
                          "title", "is_always_on_top", "is_closable", "is_decorated",
                          "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                          "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
                          "is_visible", "toggle_maximize"}),
      prefixed("window", {"close", "destroy", "set_always_on_top", "set_min_size",
                          "set_position", "set_size", "set_title", "intercept_close"}),
      prefixed("autostart", {"enable", "disable", "is_enabled"}),
      prefixed("http", {"fetch", "send", "read", "cancel", "cancel_body"}),
      prefixed("opener", {"open_url", "reveal_item_in_dir"}),
      prefixed("updater", {"check", "download", "install", "download_and_install"}),
      // The page's answer once its way out for the system's own end has run.
      prefixed("program_ending", {"done"}),
  };
  std::vector<std::string> all;
  for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  return all;
}

std::string storage_host(std::string_view bucket, bool regional) {
  return std::string(bucket) + (regional ? ".s3.us-east-1.amazonaws.com" : ".s3.amazonaws.com");
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

}  // namespace

AppConfig build_app_config() {
  AppConfig c;
  c.identity = {"com.qorva.hr.desktop", "Qorva HR", kAppVersion, "Qorva",
                "Qorva HR Desktop — Employee Time Tracker", "qorva-desktop"};
  c.window.label = "main";
  c.window.title = "Qorva HR";
  c.window.page = "index.html";
  c.window.width = 420;
  c.window.height = 700;
  c.window.min_width = 220;
  c.window.min_height = 80;
  c.window.max_width = 520;
  c.window.always_on_top = true;

  const std::string api = QV_BUILD_API_ORIGIN;
  const std::string update = QV_BUILD_UPDATE_ORIGIN;
  const std::string bucket_global = "https://" + storage_host(QV_BUILD_STORAGE_BUCKET, false);
  const std::string bucket_regional = "https://" + storage_host(QV_BUILD_STORAGE_BUCKET, true);

  std::vector<std::string> connect = {"'self'"};
  for (const auto& s : {api, std::string(kDevApiOrigin), bucket_global, bucket_regional})
    add_unique(connect, s);
  std::vector<std::string> img = {"'self'", "data:"};
  for (const auto& s : {api, std::string(kDevApiOrigin)}) add_unique(img, s);
  c.csp = {{"default-src", {"'self'"}},
           {"connect-src", connect},
           {"style-src", {"'self'", "'unsafe-inline'"}},
           {"img-src", img}};

  c.tray = {"icons/32x32.png", "Qorva HR — Not Clocked In"};
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bins = {"binaries/qorva-helper"};
  c.build = {"../dist", "http://127.0.0.1:5180/"};
  c.updater.endpoints = {update + "/tamsel-app/{{target}}/{{arch}}/{{current_version}}"};
  c.updater.pubkey = QV_BUILD_UPDATER_PUBKEY;

  c.capability.identifier = "main-capability";
  c.capability.windows = {"main"};
  c.capability.permissions = permissions();
  std::vector<std::string> allow;
  for (const auto& s : {api, std::string(kDevApiOrigin), update, bucket_global, bucket_regional})
    add_unique(allow, s);
  for (const auto& origin : allow) c.capability.http_allow.push_back({origin + "/**"});
  c.capability.opener_schemes = {"http", "https", "mailto", "tel"};

  c.app_scheme = "qorva";
  c.app_host = "localhost";
  c.dev_server = QV_BUILD_DEV_SERVER != 0;
  return c;
}

std::string AppConfig::start_url() const {
  return dev_server ? build.dev_url : app_origin() + "/" + window.page;
}

std::string AppConfig::page_origin() const { return dev_server ? uri_origin(build.dev_url) : app_origin(); }

std::string csp_header(const AppConfig& config, const std::vector<std::string>& script_hashes) {
  std::string out;
  auto add = [&out](std::string_view name, const std::vector<std::string>& sources) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  };
  for (const auto& d : config.csp) add(d.name, d.sources);
  if (!script_hashes.empty()) {
    std::vector<std::string> sources = {"'self'"};
    sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
    add("script-src", sources);
  }
  return out;
}

bool acl_allows(const AppConfig& config, std::string_view facility) {
  const auto& p = config.capability.permissions;
  return std::find(p.begin(), p.end(), facility) != p.end();
}

bool http_url_allowed(const AppConfig& config, std::string_view url) {
  return any_url_matches(config.capability.http_allow, url);
}

bool opener_url_allowed(const AppConfig& config, std::string_view url) {
  auto scheme = url_scheme(url);
  if (!scheme) return false;
  const auto& allowed = config.capability.opener_schemes;
  if (std::find(allowed.begin(), allowed.end(), *scheme) == allowed.end()) return false;
  // A web address must be a whole one; mailto and tel need something after the colon.
  if (*scheme == "http" || *scheme == "https") return parse_http_url(url).has_value();
  for (unsigned char ch : url)
    if (ch < 0x20 || ch == 0x7f) return false;
  return url.size() > scheme->size() + 1;
}

std::string updater_endpoint(const AppConfig& config, std::string_view target, std::string_view arch) {
  if (config.updater.endpoints.empty()) return {};
  std::string url = config.updater.endpoints.front();
  replace_all(url, "{{target}}", target);
  replace_all(url, "{{arch}}", arch);
  replace_all(url, "{{current_version}}", config.identity.version);
  return url;
}

}  // namespace qv::config
