// The GTK back end of the shell: the `main` window with its WebKitGTK web view, the tray icon
// (Ayatana AppIndicator), the embedded assets on the program's own scheme, the bridge's message
// handler, the page's facilities, the single-instance guard, and the application handle the
// native side uses.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// Two calls of GDK's X11 back end, declared here: its header brings Xlib's macros (Status, None,
// Bool), which clash with the project's names.
extern "C" GType gdk_x11_window_get_type(void);
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "assets.h"
#include "x_display.h"
#include "autostart.h"
#include "bridge.h"
#include "curl_transport.h"
#include "http_client.h"
#include "qv/fs.h"
#include "qv/log.h"
#include "shell.h"
#include "single_instance.h"
#include "updater.h"

namespace qv::shell {
namespace {

constexpr std::string_view kTarget = "app_lib::shell";

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::optional<double> number(const Json& args, const char* key) {
  auto v = json_number(args, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Ends the process without running static destructors: the detached background threads of the
// native side keep using process-wide objects until the very end. Log lines are already written.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

GdkPixbuf* icon_pixbuf() {
  auto png = tray_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
  gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (pb) g_object_ref(pb);
  g_object_unref(loader);
  return pb;
}

class GtkShellApp;

// The application handle the native side holds; every member may be called from any thread.
class GtkHandle final : public desktop::AppHandle {
 public:
  explicit GtkHandle(GtkShellApp* app) : app_(app) {}
  void post(std::function<void()> task) override;
  void emit(std::string_view event, const OrderedJson& payload) override { (void)try_emit(event, payload); }
  Status try_emit(std::string_view event, const OrderedJson& payload) override;
  bool has_window(std::string_view label) override;
  Status window_unminimize(std::string_view label) override;
  Status window_show(std::string_view label) override;
  Status window_set_focus(std::string_view label) override;
  Status window_center(std::string_view label) override;
  Status window_request_attention(std::string_view label, desktop::Attention kind) override;
  Result<bool> window_is_minimized(std::string_view label) override;
  Result<bool> window_is_visible(std::string_view label) override;
  std::optional<std::filesystem::path> app_local_data_dir() override;
  std::optional<std::filesystem::path> app_log_dir() override;
  void exit(int code) override;
  [[noreturn]] void restart() override;

  GtkShellApp* app() const { return app_; }

 private:
  GtkShellApp* app_;
};

class GtkShellApp final : public App {
 public:
  GtkShellApp(const Builder& builder, config::AppConfig config)
      : builder_(builder),
        config_(std::move(config)),
        main_thread_(std::this_thread::get_id()),
        args_(process_arguments()) {
    automation_ = std::find(args_.begin() + (args_.empty() ? 0 : 1), args_.end(), "--automation") != args_.end();
  }

  Status build();
  [[noreturn]] void run() override;

  // --- used by the handle ---
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }
  bool loop_alive() const { return alive_.load(); }
  void post(std::function<void()> task);
  // Runs `fn` on the main thread and waits for its answer.
  template <class T>
  Result<T> on_main(std::function<Result<T>()> fn);
  Status on_main_status(std::function<Status()> fn);
  Status try_emit(std::string_view event, const OrderedJson& payload);
  GtkWindow* window_for(std::string_view label) const {
    return label == config_.window.label ? window_ : nullptr;
  }
  WebKitWebView* view() const { return view_; }
  bool iconified() const { return iconified_; }
  void present(GtkWindow* window);
  void request_attention(desktop::Attention kind);
  void center();
  std::optional<std::filesystem::path> data_dir() const;
  void quit(int code);
  [[noreturn]] void restart_now();
  const config::AppConfig& config() const { return config_; }

 private:
  void create_tray();
  Status init_facilities();
  void create_window();
  void register_facilities();
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_asset(WebKitURISchemeRequest* request);
  std::string page_origin() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);

  const Builder& builder_;
  const config::AppConfig config_;
  std::thread::id main_thread_;
  std::vector<std::string> args_;
  bool automation_ = false;
  std::atomic<bool> alive_{true};
  int exit_code_ = 0;

  std::shared_ptr<GtkHandle> handle_;
  std::unique_ptr<SingleInstanceGuard> guard_;
  AppIndicator* indicator_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool iconified_ = false;
  bool intercept_close_ = false;
  bool critical_attention_ = false;
  std::string csp_;

  std::unique_ptr<Router> router_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<HttpSessions> http_;
  std::unique_ptr<CurlTransport> curl_;
  std::shared_ptr<Updater> updater_;
  struct PendingRelease {
    Release release;
    std::optional<std::string> package;
  };
  std::map<std::uint64_t, PendingRelease> releases_;
  std::uint64_t next_release_ = 1;
};

// ---------------------------------------------------------------- threads and posting

void GtkShellApp::post(std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return;
  }
  auto* heap = new std::function<void()>(std::move(task));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

template <class T>
Result<T> GtkShellApp::on_main(std::function<Result<T>()> fn) {
  if (on_main_thread()) return fn();
  if (!loop_alive()) return err("the event loop no longer runs");
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
    if (!loop_alive()) return err("the event loop no longer runs");
  return future.get();
}

Status GtkShellApp::on_main_status(std::function<Status()> fn) {
  auto r = on_main<bool>([fn = std::move(fn)]() -> Result<bool> {
    auto s = fn();
    if (!s) return err(s.error());
    return true;
  });
  if (!r) return err(r.error());
  return {};
}

Status GtkShellApp::try_emit(std::string_view event, const OrderedJson& payload) {
  if (!loop_alive()) return err("the event loop no longer runs");
  post([this, script = emit_script(event, payload)] {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  });
  return {};
}

// ---------------------------------------------------------------- building

void GtkShellApp::create_tray() {
  std::string dir = std::string(g_get_user_runtime_dir()) + "/" + config_.identity.identifier + "/icons";
  auto png = tray_icon_png();
  if (!create_dir_all(dir) ||
      !write_file_replace(dir + "/qorva-tray.png",
                          std::string_view(reinterpret_cast<const char*>(png.data()), png.size()))) {
    qv::log::warn(kTarget, "[tray] cannot write the tray icon; carrying on without a tray");
    return;
  }
  indicator_ = app_indicator_new_with_path(config_.identity.identifier.c_str(), "qorva-tray",
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  if (!indicator_) return;
  app_indicator_set_title(indicator_, config_.tray.tooltip.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Status GtkShellApp::build() {
  // Xlib is used from several threads (the input hooks, screen capture): thread-safe before the
  // toolkit's first call, and the agent's own error handlers above the toolkit's before any of
  // those threads starts.
  desktop::xdisplay::init_threads();
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  desktop::xdisplay::install_handlers();
  g_set_prgname(config_.identity.program_name.c_str());
  g_set_application_name(config_.identity.product_name.c_str());
  handle_ = std::make_shared<GtkHandle>(this);
  auto ready = init_facilities();
  // After the single-instance guard: a second launch that hands over and ends must not show an
  // indicator of its own or rewrite the running copy's icon file.
  if (ready) create_tray();
  return ready;
}

Status GtkShellApp::init_facilities() {
  for (const auto& f : builder_.facilities()) {
    switch (f.kind) {
      case FacilityKind::SingleInstance: {
        guard_ = std::make_unique<SingleInstanceGuard>(g_get_user_runtime_dir(),
                                                       config_.identity.identifier);
        auto outcome = guard_->acquire(args_, current_dir());
        if (outcome == SingleInstanceGuard::Outcome::HandedOver) {
          guard_.reset();
          std::exit(0);
        }
        if (outcome == SingleInstanceGuard::Outcome::Unguarded) {
          guard_.reset();
        } else {
          auto handler = f.on_second_instance;
          guard_->serve([this, handler](std::vector<std::string> a, std::string cwd) {
            if (handler) handler(handle_, std::move(a), std::move(cwd));
          });
        }
        break;
      }
      case FacilityKind::Updater:
        updater_ = std::make_shared<Updater>(config_, desktop::make_system_http_transport(),
                                             QV_OS_WORD, "x86_64");
        set_app_updater(updater_);
        break;
      case FacilityKind::HttpClient:
        break;  // its transport starts with the window (it reports to the sessions there)
      case FacilityKind::Opener:
        break;
      case FacilityKind::Autostart: {
        const char* config_home = g_get_user_config_dir();
        autostart_ = std::make_unique<Autostart>(
            autostart_entry_path(config_home, config_.identity.product_name),
            config_.identity.product_name, executable_path(), f.launch_args);
        break;
      }
    }
  }
  return {};
}

std::string GtkShellApp::page_origin() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? config::uri_origin(uri) : std::string();
}

void GtkShellApp::serve_asset(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = config_.app_origin() + "/";
  const Asset* asset = uri.rfind(prefix, 0) == 0 ? find_asset(webkit_uri_scheme_request_get_path(request)) : nullptr;
  Result<std::string> bytes = asset ? decompress(*asset) : Result<std::string>(err("not found"));
  if (!bytes) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: %s", uri.c_str(), bytes.error().c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  auto size = static_cast<gint64>(bytes->size());
  auto* owned = new std::string(std::move(*bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      owned->data(), size, [](gpointer) {});
  g_object_set_data_full(G_OBJECT(stream), "qv-bytes", owned,
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  std::string mime(mime_type_for(asset->key));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShellApp::create_window() {
  const auto& w = config_.window;
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, w.title.c_str());
  gtk_window_set_default_size(window_, w.width, w.height);
  GdkGeometry geometry{};
  geometry.min_width = w.min_width;
  geometry.min_height = w.min_height;
  geometry.max_width = w.max_width.value_or(G_MAXSHORT);
  geometry.max_height = w.max_height.value_or(G_MAXSHORT);
  gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_keep_above(window_, w.always_on_top);
  if (GdkPixbuf* icon = icon_pixbuf()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_active), this);

  web_context_ = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.app_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.app_scheme.c_str());
  webkit_web_context_register_uri_scheme(
      web_context_, config_.app_scheme.c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) { static_cast<GtkShellApp*>(self)->serve_asset(r); },
      this, nullptr);
  if (automation_) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* app = static_cast<GtkShellApp*>(self);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, app->config().identity.program_name.c_str());
                       webkit_application_info_set_version(info, 1, 0, 26);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                                          return static_cast<GtkShellApp*>(s)->view();
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string own_pages = config_.page_origin() + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  std::vector<std::string> hashes;
  auto add_script = [&](const std::string& source) {
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
    hashes.push_back(script_hash(source));
  };
  add_script(bridge_script());
  for (const auto& f : builder_.facilities())
    if (f.kind == FacilityKind::Opener && f.intercept_links) add_script(link_interception_script());
  csp_ = config::csp_header(config_, hashes);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content, std::string(kMessageHandler).c_str(), nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkShellApp*>(self)->on_script_message(value, reply);
                     return TRUE;
                   }),
                   this);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  // The page is a small window of text that changes a few figures a second: drawn without
  // compositing layers, an update repaints the changed rectangle alone instead of compositing
  // the whole window again through GL, which on machines rendering GL in software (and in
  // virtual machines) costs more than the page's own work.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content, "settings", settings,
                                       "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  register_facilities();
  // A new page starts with no exchanges of the old one still streaming.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* app = static_cast<GtkShellApp*>(self);
                     if (event == WEBKIT_LOAD_STARTED && app->http_) app->http_->cancel_all();
                   }),
                   this);
  webkit_web_view_load_uri(view_, config_.start_url().c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
}

// ---------------------------------------------------------------- the bridge

void GtkShellApp::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string name;
  desktop::CommandArgs args = Json(nullptr);
  if (jsc_value_is_object(value)) {
    JSCValue* cmd = jsc_value_object_get_property(value, "cmd");
    if (jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      name = s;
      g_free(s);
    }
    g_object_unref(cmd);
    JSCValue* a = jsc_value_object_get_property(value, "args");
    if (jsc_value_is_typed_array(a) || jsc_value_is_array_buffer(a)) {
      gsize size = 0;
      auto* data = static_cast<const std::uint8_t*>(
          jsc_value_is_typed_array(a) ? jsc_value_typed_array_get_data(a, &size)
                                      : jsc_value_array_buffer_get_data(a, &size));
      args = std::vector<std::uint8_t>(data, data + size);
    } else if (!jsc_value_is_undefined(a)) {
      char* text = jsc_value_to_json(a, 0);
      if (text) {
        args = parse_json(text).value_or(Json(nullptr));
        g_free(text);
      }
    }
    g_object_unref(a);
  }
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  struct Channel {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> answered{false};
    ~Channel() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  };
  auto channel = std::shared_ptr<Channel>(new Channel{reply, js});
  Reply answer = [this, channel](Result<OrderedJson> result) {
    if (channel->answered.exchange(true)) return;
    post([channel, text = reply_json(result)] {
      JSCValue* v = jsc_value_new_from_json(channel->js, text.c_str());
      webkit_script_message_reply_return_value(channel->reply, v);
      g_object_unref(v);
    });
  };
  if (name.empty()) {
    answer(err("invoke: the command name must be a string"));
    return;
  }
  router_->route(page_origin(), std::move(name), std::move(args), std::move(answer));
}

void GtkShellApp::register_facilities() {
  router_ = std::make_unique<Router>(config_, [this](desktop::Invocation inv) {
    const auto& handler = builder_.command_handler();
    return handler ? handler(handle_, std::move(inv)) : false;
  });
  Router& r = *router_;
  auto null = [] { return Result<OrderedJson>(OrderedJson(nullptr)); };
  r.add("app_version", [this](const Json&, Reply reply) { reply(OrderedJson(config_.identity.version)); });
  r.add("app_name", [this](const Json&, Reply reply) { reply(OrderedJson(config_.identity.product_name)); });

  r.add("window_available_monitors", [](const Json&, Reply reply) {
    OrderedJson list = OrderedJson::array();
    GdkDisplay* display = gdk_display_get_default();
    for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      int scale = gdk_monitor_get_scale_factor(m);
      const char* model = gdk_monitor_get_model(m);
      list.push_back(OrderedJson{{"name", model ? OrderedJson(model) : OrderedJson(nullptr)},
                                 {"position", {{"x", g.x * scale}, {"y", g.y * scale}}},
                                 {"size", {{"width", g.width * scale}, {"height", g.height * scale}}},
                                 {"scaleFactor", scale}});
    }
    reply(list);
  });
  r.add("window_set_size", [this, null](const Json& a, Reply reply) {
    auto w = number(a, "width"), h = number(a, "height");
    if (!w || !h || *w < 1 || *h < 1) return reply(err("window_set_size: width and height must be positive numbers"));
    gtk_window_resize(window_, static_cast<int>(std::lround(*w)), static_cast<int>(std::lround(*h)));
    reply(null());
  });
  r.add("window_set_position", [this, null](const Json& a, Reply reply) {
    auto x = number(a, "x"), y = number(a, "y");
    if (!x || !y) return reply(err("window_set_position: x and y must be numbers"));
    gtk_window_move(window_, static_cast<int>(std::lround(*x)), static_cast<int>(std::lround(*y)));
    reply(null());
  });
  r.add("window_set_always_on_top", [this, null](const Json& a, Reply reply) {
    auto v = json_bool(a, "value");
    if (!v) return reply(err("window_set_always_on_top: value must be a boolean"));
    gtk_window_set_keep_above(window_, *v);
    reply(null());
  });
  r.add("window_set_title", [this, null](const Json& a, Reply reply) {
    auto t = json_string(a, "title");
    if (!t) return reply(err("window_set_title: title must be a string"));
    gtk_window_set_title(window_, t->c_str());
    reply(null());
  });
  r.add("window_intercept_close", [this, null](const Json& a, Reply reply) {
    auto v = json_bool(a, "enabled");
    if (!v) return reply(err("window_intercept_close: enabled must be a boolean"));
    intercept_close_ = *v;
    reply(null());
  });
  r.add("window_close", [this, null](const Json&, Reply reply) {
    reply(null());
    gtk_window_close(window_);
  });
  r.add("window_destroy", [this, null](const Json&, Reply reply) {
    reply(null());
    gtk_widget_destroy(GTK_WIDGET(window_));
  });

  if (autostart_) {
    r.add("autostart_enable", [this, null](const Json&, Reply reply) {
      auto ok = autostart_->enable();
      reply(ok ? null() : Result<OrderedJson>(err(ok.error())));
    });
    r.add("autostart_disable", [this, null](const Json&, Reply reply) {
      auto ok = autostart_->disable();
      reply(ok ? null() : Result<OrderedJson>(err(ok.error())));
    });
    r.add("autostart_is_enabled", [this](const Json&, Reply reply) {
      auto on = autostart_->is_enabled();
      reply(on ? Result<OrderedJson>(OrderedJson(*on)) : Result<OrderedJson>(err(on.error())));
    });
  }

  if (builder_.has(FacilityKind::Opener)) {
    r.add("opener_open_url", [this, null](const Json& a, Reply reply) {
      auto url = json_string(a, "url");
      if (!url) return reply(err("opener_open_url: url must be a string"));
      if (!config::opener_url_allowed(config_, *url))
        return reply(err("opener_open_url: " + *url + " not allowed by the opener's scope"));
      const gchar* argv[] = {"xdg-open", url->c_str(), nullptr};
      GError* e = nullptr;
      if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                         nullptr, nullptr, &e)) {
        std::string text = e ? e->message : "xdg-open could not be started";
        if (e) g_error_free(e);
        return reply(err(text));
      }
      reply(null());
    });
  }

  if (builder_.has(FacilityKind::HttpClient)) {
    // The sessions and the transport reach each other only on the main thread.
    struct Forward final : HttpTransportPort {
      CurlTransport* curl = nullptr;
      void start(std::uint64_t rid, FetchRequest req) override { curl->start(rid, std::move(req)); }
      void cancel(std::uint64_t rid) override { curl->cancel(rid); }
    };
    static Forward forward;
    http_ = std::make_unique<HttpSessions>(config_, forward);
    curl_ = std::make_unique<CurlTransport>([this](std::function<void()> fn) { post(std::move(fn)); }, *http_);
    forward.curl = curl_.get();
    r.add("http_fetch", [this](const Json& a, Reply reply) { http_->fetch(a, std::move(reply)); });
    r.add("http_read", [this](const Json& a, Reply reply) { http_->read(a, std::move(reply)); });
    r.add("http_cancel", [this](const Json& a, Reply reply) { http_->cancel(a, std::move(reply)); });
  }

  if (updater_) {
    r.add("updater_check", [this](const Json&, Reply reply) {
      std::thread([this, updater = updater_, reply]() {
        auto found = updater->check();
        post([this, found = std::move(found), reply]() mutable {
          if (!found) return reply(err(found.error()));
          if (!*found) return reply(OrderedJson(nullptr));
          std::uint64_t rid = next_release_++;
          const Release& rel = **found;
          OrderedJson out{{"rid", rid}, {"version", rel.version}, {"currentVersion", rel.current_version},
                          {"date", rel.date ? OrderedJson(*rel.date) : OrderedJson(nullptr)},
                          {"body", rel.notes ? OrderedJson(*rel.notes) : OrderedJson(nullptr)}};
          releases_[rid] = PendingRelease{std::move(**found), std::nullopt};
          reply(out);
        });
      }).detach();
    });
    r.add("updater_download", [this](const Json& a, Reply reply) {
      auto rid = json_u64(a, "rid");
      auto it = rid ? releases_.find(*rid) : releases_.end();
      if (it == releases_.end()) return reply(err("updater_download: no release with that rid"));
      std::thread([this, updater = updater_, release = it->second.release, rid = *rid, reply]() {
        auto bytes = updater->download(release, [this, rid](std::uint64_t chunk, std::optional<std::uint64_t> total) {
          handle_->emit("shell://updater-progress",
                        OrderedJson{{"rid", rid}, {"chunkLength", chunk},
                                    {"contentLength", total ? OrderedJson(*total) : OrderedJson(nullptr)}});
        });
        post([this, rid, bytes = std::move(bytes), reply]() mutable {
          if (!bytes) {
            releases_.erase(rid);  // a failed download is done with: a new check starts over
            return reply(err(bytes.error()));
          }
          if (auto it = releases_.find(rid); it != releases_.end()) it->second.package = std::move(*bytes);
          reply(OrderedJson(nullptr));
        });
      }).detach();
    });
    r.add("updater_install", [this](const Json& a, Reply reply) {
      // The install is the end of a release's road: its package is dropped whatever came of it.
      if (auto rid = json_u64(a, "rid")) releases_.erase(*rid);
      reply(err("updater_install: installing updates is not supported by this build"));
    });
  }
}

// ---------------------------------------------------------------- window events

gboolean GtkShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  if (!self->intercept_close_) return FALSE;
  (void)self->try_emit("shell://close-requested", OrderedJson(nullptr));
  return TRUE;
}

gboolean GtkShellApp::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  static_cast<GtkShellApp*>(p)->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkShellApp::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  self->window_ = nullptr;
  self->view_ = nullptr;
  self->quit(0);
}

void GtkShellApp::on_active(GObject*, GParamSpec*, gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  if (self->window_ && gtk_window_is_active(self->window_) && self->critical_attention_) {
    self->critical_attention_ = false;
    gtk_window_set_urgency_hint(self->window_, FALSE);
  }
}

void GtkShellApp::request_attention(desktop::Attention kind) {
  if (!window_ || (gtk_window_is_active(window_) && !iconified_)) return;
  gtk_window_set_urgency_hint(window_, TRUE);
  if (kind == desktop::Attention::Critical) {
    critical_attention_ = true;  // until the window is active again
    return;
  }
  // Informational: a short flash (about four blinks' worth), then the hint goes.
  g_timeout_add_seconds(4, [](gpointer p) -> gboolean {
    auto* self = static_cast<GtkShellApp*>(p);
    if (self->window_ && !self->critical_attention_) gtk_window_set_urgency_hint(self->window_, FALSE);
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkShellApp::present(GtkWindow* window) {
  // Window managers that prevent focus stealing refuse an activation without a time; the
  // server's current time is a request made now.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  bool x11 = gw && G_TYPE_CHECK_INSTANCE_TYPE(gw, gdk_x11_window_get_type());
  guint32 time = x11 ? gdk_x11_get_server_time(gw) : GDK_CURRENT_TIME;
  gtk_window_present_with_time(window, time);
}

void GtkShellApp::center() {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gw ? gdk_display_get_monitor_at_window(display, gw) : gdk_display_get_primary_monitor(display);
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  gtk_window_move(window_, area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
}

std::optional<std::filesystem::path> GtkShellApp::data_dir() const {
  const char* base = g_get_user_data_dir();
  if (!base || !*base) return std::nullopt;
  return std::filesystem::path(base) / config_.identity.identifier;
}

void GtkShellApp::quit(int code) {
  exit_code_ = code;
  alive_ = false;
  gtk_main_quit();
}

void GtkShellApp::restart_now() {
  if (guard_) guard_->release();
  std::string exe = executable_path();
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(exe.c_str()));
  for (std::size_t i = 1; i < args_.size(); ++i) argv.push_back(const_cast<gchar*>(args_[i].c_str()));
  argv.push_back(nullptr);
  GError* e = nullptr;
  if (exe.empty() || !g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &e)) {
    qv::log::error("app_lib", "[restart] the new process could not be started: {}", e ? e->message : "no executable path");
    if (e) g_error_free(e);
  }
  end_process(0);
}

void GtkShellApp::run() {
  create_window();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* self = static_cast<GtkShellApp*>(p);
        if (const auto& setup = self->builder_.setup_handler()) {
          auto ok = setup(self->handle_);
          if (!ok) {
            std::fprintf(stderr, "error while running the setup callback: %s\n", ok.error().c_str());
            std::exit(1);
          }
        }
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  alive_ = false;
  if (guard_) guard_->release();
  end_process(exit_code_);
}

// ---------------------------------------------------------------- the handle

void GtkHandle::post(std::function<void()> task) { app_->post(std::move(task)); }
Status GtkHandle::try_emit(std::string_view event, const OrderedJson& payload) {
  return app_->try_emit(event, payload);
}
bool GtkHandle::has_window(std::string_view label) {
  auto r = app_->on_main<bool>([this, l = std::string(label)]() -> Result<bool> { return app_->window_for(l) != nullptr; });
  return r.ok() && *r;
}

#define QV_WINDOW_ACTION(body)                                                      \
  app_->on_main_status([this, l = std::string(label)]() -> Status {                 \
    GtkWindow* w = app_->window_for(l);                                             \
    if (!w) return err("window not found: " + l);                                   \
    body;                                                                           \
    return {};                                                                      \
  })

Status GtkHandle::window_unminimize(std::string_view label) { return QV_WINDOW_ACTION(gtk_window_deiconify(w)); }
Status GtkHandle::window_show(std::string_view label) { return QV_WINDOW_ACTION(gtk_widget_show(GTK_WIDGET(w))); }
Status GtkHandle::window_set_focus(std::string_view label) {
  // Presented whatever the iconified flag says: after an unminimise the flag changes only when
  // the window manager's state event arrives, which comes later.
  return QV_WINDOW_ACTION(if (gtk_widget_get_visible(GTK_WIDGET(w))) app_->present(w));
}
Status GtkHandle::window_center(std::string_view label) { return QV_WINDOW_ACTION(app_->center()); }
Status GtkHandle::window_request_attention(std::string_view label, desktop::Attention kind) {
  return app_->on_main_status([this, l = std::string(label), kind]() -> Status {
    if (!app_->window_for(l)) return err("window not found: " + l);
    app_->request_attention(kind);
    return {};
  });
}
#undef QV_WINDOW_ACTION

Result<bool> GtkHandle::window_is_minimized(std::string_view label) {
  return app_->on_main<bool>([this, l = std::string(label)]() -> Result<bool> {
    if (!app_->window_for(l)) return err("window not found: " + l);
    return app_->iconified();
  });
}
Result<bool> GtkHandle::window_is_visible(std::string_view label) {
  return app_->on_main<bool>([this, l = std::string(label)]() -> Result<bool> {
    GtkWindow* w = app_->window_for(l);
    if (!w) return err("window not found: " + l);
    return gtk_widget_get_visible(GTK_WIDGET(w)) != FALSE;
  });
}
std::optional<std::filesystem::path> GtkHandle::app_local_data_dir() { return app_->data_dir(); }
std::optional<std::filesystem::path> GtkHandle::app_log_dir() {
  auto d = app_->data_dir();
  if (!d) return std::nullopt;
  return *d / "logs";
}
void GtkHandle::exit(int code) {
  app_->post([this, code] { app_->quit(code); });
}
void GtkHandle::restart() {
  if (app_->on_main_thread()) app_->restart_now();
  app_->post([this] { app_->restart_now(); });
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

Result<std::unique_ptr<App>> build_platform_app(const Builder& builder, config::AppConfig config) {
  auto app = std::make_unique<GtkShellApp>(builder, std::move(config));
  if (auto ok = app->build(); !ok) return err(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

Status with_platform_webview(const AppHandlePtr& app, std::string_view label, std::function<void(void*)> fn) {
  auto* handle = dynamic_cast<GtkHandle*>(app.get());
  if (!handle) return err("not the application shell's handle");
  GtkShellApp* shell = handle->app();
  return shell->on_main_status([shell, l = std::string(label), fn = std::move(fn)]() -> Status {
    if (!shell->window_for(l) || !shell->view()) return err("no web view for window " + l);
    fn(shell->view());
    return {};
  });
}

}  // namespace qv::shell
