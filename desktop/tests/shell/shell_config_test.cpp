// The compiled-in configuration's decisions: what the page may call, which URLs its HTTP client
// and the opener may reach, the policy text, the update channel's address, and the start-up line.
#include <gtest/gtest.h>

#include "app/app_context.h"
#include "app/lib.h"
#include "app/webview_permissions.h"
#include "app_config.h"

namespace {

using namespace qv::config;

const AppConfig& cfg() {
  static const AppConfig c = build_app_config();
  return c;
}

TEST(ShellConfig, AccessControlList) {
  struct Case {
    const char* facility;
    bool allowed;
  } cases[] = {
      {"window_set_size", true},
      {"window_available_monitors", true},
      {"window_intercept_close", true},
      {"http_fetch", true},
      {"updater_check", true},
      {"opener_open_url", true},
      {"autostart_is_enabled", true},
      {"program_ending_done", true},
      {"window_is_maximized", true},  // a query the list grants though the shell offers none
      {"window_set_decorations", false},
      {"window_set_fullscreen", false},
      {"fs_read_file", false},
      {"shell_execute", false},
      {"shell|window_set_size", false},  // the list names facilities without the prefix
      {"WINDOW_SET_SIZE", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acl_allows(cfg(), c.facility), c.allowed) << c.facility;
}

TEST(ShellConfig, HttpAllowList) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:3005/api/v1/auth/login", true},
      {"http://127.0.0.1:3005", true},
      {"HTTP://127.0.0.1:3005/x?y=1#z", true},
      {"https://qorva-hr-uploads.s3.amazonaws.com/shots/a.jpg?X-Amz-Signature=1", true},
      {"https://qorva-hr-uploads.s3.us-east-1.amazonaws.com/a", true},
      {"http://127.0.0.1:3006/", false},                 // another port
      {"https://127.0.0.1:3005/", false},                // another scheme
      {"http://localhost:3005/", false},                 // another host name
      {"http://127.0.0.1:3005@evil.test/", false},       // user info hiding the real host
      {"http://evil.test@127.0.0.1:3005/", false},       // user info at all
      {"http://127.0.0.1:3005.evil.test/", false},
      {"http://evil.test/?http://127.0.0.1:3005/", false},
      {"http://127.0.0.1:3005\\@evil.test/", false},
      {"http://127.0.0.1:3005/ x", false},
      {" http://127.0.0.1:3005/", false},
      {"https://qorva-hr-uploads.s3.eu-west-1.amazonaws.com/a", false},
      {"http://qorva-hr-uploads.s3.amazonaws.com/a", false},
      {"ftp://127.0.0.1:3005/", false},
      {"javascript:alert(1)", false},
      {"http://[::1]:3005/", false},
      {"//127.0.0.1:3005/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http_url_allowed(cfg(), c.url), c.allowed) << c.url;
}

TEST(ShellConfig, UrlPatternsMatchByParts) {
  auto url = parse_http_url("https://API.example.test:443/a/b/c");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->canonical(), "https://api.example.test/a/b/c");
  struct Case {
    const char* pattern;
    bool matches;
  } cases[] = {
      {"https://api.example.test/**", true},
      {"https://api.example.test/a/*/c", true},
      {"https://api.example.test/a/*", false},  // "*" stays within one segment
      {"https://api.example.test:8443/**", false},
      {"http://api.example.test/**", false},
      {"https://example.test/**", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_matches({c.pattern}, *url), c.matches) << c.pattern;
  EXPECT_EQ(uri_origin("qorva://localhost/index.html?x#y"), "qorva://localhost");
  EXPECT_EQ(uri_origin("http://127.0.0.1:5180"), "http://127.0.0.1:5180");
  EXPECT_EQ(uri_origin("about:blank"), "");
  EXPECT_EQ(cfg().page_origin(), "qorva://localhost");
  EXPECT_EQ(cfg().start_url(), "qorva://localhost/index.html");
  EXPECT_FALSE(parse_http_url("http://host:0/"));
  EXPECT_FALSE(parse_http_url("http://host:65536/"));
  EXPECT_FALSE(parse_http_url("http://ho_st/"));
  EXPECT_FALSE(parse_http_url("http://host:/"));
}

TEST(ShellConfig, OpenerScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://qorva.app/download", true},
      {"http://example.test/", true},
      {"mailto:hr@qorva.test", true},
      {"tel:+15550100001", true},
      {"HTTPS://example.test/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"x-apple.systempreferences:com.apple.preference", false},
      {"smb://server/share", false},
      {"mailto:", false},
      {"http://", false},
      {"https://exa mple.test/", false},
      {"tel:+1\n555", false},
      {"/relative/path", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_url_allowed(cfg(), c.url), c.allowed) << c.url;
}

TEST(ShellConfig, ContentSecurityPolicy) {
  const std::string base =
      "default-src 'self'; "
      "connect-src 'self' http://127.0.0.1:3005 https://qorva-hr-uploads.s3.amazonaws.com "
      "https://qorva-hr-uploads.s3.us-east-1.amazonaws.com; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: http://127.0.0.1:3005";
  EXPECT_EQ(csp_header(cfg(), {}), base);
  EXPECT_EQ(csp_header(cfg(), {"'sha256-AAA='", "'sha256-BBB='"}),
            base + "; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");

  // A deployment with its own API host lists it over HTTPS beside the local development API.
  AppConfig deployed = cfg();
  deployed.csp[1].sources = {"'self'", "https://api.qorva.app", "http://127.0.0.1:3005"};
  EXPECT_NE(csp_header(deployed, {}).find("connect-src 'self' https://api.qorva.app http://127.0.0.1:3005;"),
            std::string::npos);
}

TEST(ShellConfig, UpdaterEndpoint) {
  EXPECT_EQ(updater_endpoint(cfg(), "linux", "x86_64"),
            "http://127.0.0.1:3005/tamsel-app/linux/x86_64/1.0.26");
  EXPECT_EQ(updater_endpoint(cfg(), "windows", "x86_64"),
            "http://127.0.0.1:3005/tamsel-app/windows/x86_64/1.0.26");
  AppConfig twice = cfg();
  twice.updater.endpoints = {"https://u.test/{{target}}/{{target}}-{{arch}}?v={{current_version}}"};
  EXPECT_EQ(updater_endpoint(twice, "linux", "x86_64"), "https://u.test/linux/linux-x86_64?v=1.0.26");
  EXPECT_EQ(cfg().updater.pubkey.size(), 152u);
}

TEST(ShellConfig, StartupLineNamesTheRunningOs) {
  EXPECT_EQ(qv::desktop::startup_line(),
            std::string("[startup] Qorva HR v1.0.26 (") + QV_OS_WORD + " x86_64)");
}

TEST(ShellConfig, ContextIsBuiltOnItsOwnThread) {
  auto ctx = qv::desktop::run_context_thread();
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx->config.identity.identifier, "com.qorva.hr.desktop");
  EXPECT_FALSE(ctx->assets.empty());
}

TEST(ShellConfig, GeolocationOnlyForTheProgramsOwnPages) {
  using qv::desktop::decide_permission;
  using qv::desktop::PermissionDecision;
  using qv::desktop::PermissionKind;
  const std::string own = cfg().app_origin();
  EXPECT_EQ(decide_permission(PermissionKind::Geolocation, own, own), PermissionDecision::Allow);
  EXPECT_EQ(decide_permission(PermissionKind::Geolocation, "https://evil.test", own), PermissionDecision::Default);
  EXPECT_EQ(decide_permission(PermissionKind::Geolocation, "", own), PermissionDecision::Default);
  EXPECT_EQ(decide_permission(PermissionKind::Other, own, own), PermissionDecision::Default);
}

}  // namespace
