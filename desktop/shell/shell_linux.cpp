// The GTK back end of the shell: the `main` window with its WebKitGTK web view, the tray icon
// (Ayatana AppIndicator), the embedded assets on the program's own scheme, the bridge's message
// handler, the page's facilities, the single-instance guard, and the application handle the
// native side uses.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

// Two calls of GDK's X11 back end, declared here: its header brings Xlib's macros (Status, None,
// Bool), which clash with the project's names.
extern "C" GType gdk_x11_window_get_type(void);
extern "C" guint32 gdk_x11_get_server_time(GdkWindow* window);

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "assets.h"
#include "autostart.h"
#include "bridge.h"
#include "curl_transport.h"
#include "facilities.h"
#include "qv/fs.h"
#include "qv/log.h"
#include "shell.h"
#include "shell_handle.h"
#include "handover.h"
#include "own_session_linux.h"
#include "page_revival.h"
#include "program_ending.h"
#include "session_manager_linux.h"
#include "single_instance.h"
#include "updater.h"
#include "x_display.h"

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
  if (ec) return std::string();
  // Once an update has put a new file in the program's place, the link names the old one with
  // " (deleted)" after it: the program's path is the new file's.
  std::string path = p.string();
  constexpr std::string_view kReplaced = " (deleted)";
  if (path.ends_with(kReplaced) && !std::filesystem::exists(path)) path.resize(path.size() - kReplaced.size());
  return path;
}

std::string current_dir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

// Ends the process without running static destructors: the detached background threads of the
// native side keep using process-wide objects until the very end. Log lines are already written.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  ::_exit(code);
}

// The display has gone (an X11 log-out, where nothing tells the program): neither the window nor
// the page can run any more, so the log says why as its last line and the program ends, with the
// toolkit's status.
[[noreturn]] void end_for_lost_display() {
  qv::log::last(qv::log::Level::Info, "app_lib", kDisplayClosedLine);
  end_process(1);
}

// Runs `task` from the main loop: as soon as it turns (delay 0), or once `delay_ms` have passed.
void on_loop(guint delay_ms, std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  auto run = [](gpointer p) -> gboolean {
    (*static_cast<std::function<void()>*>(p))();
    return G_SOURCE_REMOVE;
  };
  auto drop = [](gpointer p) { delete static_cast<std::function<void()>*>(p); };
  if (delay_ms == 0)
    g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, drop);
  else
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, heap, drop);
}

// The signals by which the system (or a user at a terminal) ends the program.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Whether `sig` is ignored as the process inherited it: nothing of the program has set it yet.
bool ignored_at_start(int sig) {
  struct sigaction now {};
  return ::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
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

class GtkShellApp final : public App, public ShellPlatform, public PageWindowPort {
 public:
  GtkShellApp(const Builder& builder, config::AppConfig config)
      : builder_(builder),
        config_(std::move(config)),
        main_([](std::function<void()> task) { on_loop(0, std::move(task)); }),
        args_(process_arguments()),
        ending_({[this](const OrderedJson& payload) { (void)handle_->try_emit(kProgramEndingEvent, payload); },
                 [](std::chrono::milliseconds delay, std::function<void()> fn) {
                   on_loop(static_cast<guint>(delay.count()), std::move(fn));
                 },
                 [this] { quit(0); },
                 [this] {
                   if (guard_) guard_->stop_taking();
                 }}),
        revival_(ending_, {[] { return PageRevival::Clock::now(); }, [this](int status) { quit(status); }}),
        session_manager_(config_.identity.identifier,
                         [this](const desktop::SystemEnd& why, std::function<void()> released) {
                           ending_.request(why, std::move(released));
                         }) {
    automation_ = std::find(args_.begin() + (args_.empty() ? 0 : 1), args_.end(), "--automation") != args_.end();
  }

  Status build();
  [[noreturn]] void run() override;

  // --- ShellPlatform: the handle's requests, on the main thread ---
  bool window_exists(std::string_view label) override { return label == config_.window.label && window_open_; }
  void window_unminimize() override { gtk_window_deiconify(window_); }
  void window_show() override { gtk_widget_show(GTK_WIDGET(window_)); }
  // Presented whatever the iconified flag says: after an unminimise the flag changes only when
  // the window manager's state event arrives, which comes later.
  void window_set_focus() override {
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) present(window_);
  }
  void window_center() override { center(); }
  void window_request_attention(desktop::Attention kind) override { request_attention(kind); }
  bool window_is_minimized() override { return iconified_; }
  bool window_is_visible() override { return gtk_widget_get_visible(GTK_WIDGET(window_)) != FALSE; }
  void run_page_script(const std::string& script) override {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
  }
  void* platform_webview(std::string_view label) override { return window_for(label) ? view_ : nullptr; }
  void quit(int code) override;
  void end_for_system(const desktop::SystemEnd& why, std::function<void()> released) override {
    ending_.request(why, std::move(released));
  }
  [[noreturn]] void restart_now() override;

  // --- PageWindowPort: the page's window operations ---
  std::vector<MonitorInfo> monitors() override;
  void set_size(int width, int height) override { gtk_window_resize(window_, width, height); }
  void set_position(int x, int y) override { gtk_window_move(window_, x, y); }
  void set_always_on_top(bool on) override { gtk_window_set_keep_above(window_, on); }
  void set_title(const std::string& title) override { gtk_window_set_title(window_, title.c_str()); }
  void set_intercept_close(bool on) override { intercept_close_ = on; }
  void close() override { gtk_window_close(window_); }
  void destroy() override { gtk_widget_destroy(GTK_WIDGET(window_)); }

  GtkWindow* window_for(std::string_view label) const {
    return label == config_.window.label ? window_ : nullptr;
  }
  WebKitWebView* view() const { return view_; }
  const config::AppConfig& config() const { return config_; }

 private:
  void create_tray();
  Status init_facilities();
  void create_window();
  void register_facilities();
  void listen_for_end_signals();
  void on_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void serve_asset(WebKitURISchemeRequest* request);
  std::string page_origin() const;

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_active(GObject*, GParamSpec*, gpointer self);

  void present(GtkWindow* window);
  void request_attention(desktop::Attention kind);
  void center();
  std::optional<std::filesystem::path> data_dir() const;
  void post(std::function<void()> task) { main_.post(std::move(task)); }

  const Builder& builder_;
  const config::AppConfig config_;
  MainThread main_;
  std::vector<std::string> args_;
  bool automation_ = false;
  int exit_code_ = 0;
  bool quitting_ = false;  // the loop is ending: the first status it was given stands
  std::atomic<bool> window_open_{false};  // the `main` window, as other threads may ask
  ProgramEnding ending_;
  PageRevival revival_;                   // after ending_, which it tells of the page's ends
  SessionManagerClient session_manager_;  // after ending_, which it feeds

  std::shared_ptr<ShellHandle> handle_;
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
  std::unique_ptr<HttpFacility> http_;
  std::unique_ptr<UpdaterFacility> updater_facility_;
};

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
  // Asked to outlive its terminal: so are the web engine's processes, which start with SIGHUP back
  // at its default and would die of the terminal's hang-up without a session of their own.
  if (ignored_at_start(SIGHUP)) start_own_session();
  // Xlib is used from several threads (the input hooks, screen capture): thread-safe before the
  // toolkit's first call, and the agent's own error handlers above the toolkit's before any of
  // those threads starts.
  desktop::xdisplay::init_threads();
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  desktop::xdisplay::install_handlers();
  desktop::xdisplay::on_display_closed(end_for_lost_display);
  g_set_prgname(config_.identity.program_name.c_str());
  g_set_application_name(config_.identity.product_name.c_str());
  handle_ = std::make_shared<ShellHandle>(main_, *this, data_dir());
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
        guard_ = std::make_unique<SingleInstanceGuard>(g_get_user_runtime_dir(), g_get_user_cache_dir(),
                                                       config_.identity.identifier);
        auto outcome = guard_->acquire(args_, current_dir());
        if (outcome == SingleInstanceGuard::Outcome::HandedOver || outcome == SingleInstanceGuard::Outcome::Unreached) {
          // Another copy holds the guard: this launch ends with 0 whether or not the record got
          // through, and says so when it did not.
          if (outcome == SingleInstanceGuard::Outcome::Unreached)
            std::fputs(handover_failed_line(guard_->handover_error()).c_str(), stderr);
          guard_.reset();
          std::exit(0);
        }
        auto handler = f.on_second_instance;
        guard_->serve([this, handler](std::vector<std::string> a, std::string cwd) {
          if (handler) handler(handle_, std::move(a), std::move(cwd));
        });
        break;
      }
      case FacilityKind::Updater:
        updater_facility_ = make_updater_facility(config_, main_, handle_);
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
  // A new page starts with no exchanges of the old one still streaming; once it is committed (its
  // web process runs it), a later ending waits for its answer again.
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     auto* app = static_cast<GtkShellApp*>(self);
                     if (event == WEBKIT_LOAD_STARTED && app->http_) app->http_->sessions().cancel_all();
                     if (event == WEBKIT_LOAD_COMMITTED) app->revival_.page_loaded();
                   }),
                   this);
  // The page's web process has ended (a crash, the out-of-memory killer, the web engine killed
  // with the program): while the program runs the page is loaded again in a new one, and with an
  // ending under way none of the page's way out can run, so the ending waits for none.
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                                             : "terminated";
                     qv::log::warn(kTarget, "[webview] the page's web process ended ({})", why);
                     auto* app = static_cast<GtkShellApp*>(self);
                     app->revival_.page_ended(why, [app] {
                       // From the loop, once the engine is done reporting the old process's end.
                       on_loop(0, [app] {
                         if (app->view_) webkit_web_view_load_uri(app->view_, app->config_.start_url().c_str());
                       });
                     });
                   }),
                   this);
  webkit_web_view_load_uri(view_, config_.start_url().c_str());
  gtk_widget_show_all(GTK_WIDGET(window_));
  window_open_ = true;
}

// ---------------------------------------------------------------- the bridge

void GtkShellApp::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::string name;
  desktop::CommandArgs args = Json(nullptr);
  std::optional<std::string> refused;  // why the arguments cannot be served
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
      auto read = text ? read_call_arguments(text)
                       : Result<Json>(err("invoke: the arguments cannot be written as JSON"));
      g_free(text);
      if (read)
        args = std::move(*read);
      else
        refused = read.error();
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
  if (refused) {
    answer(err(std::move(*refused)));
    return;
  }
  router_->route(page_origin(), std::move(name), std::move(args), std::move(answer));
}

void GtkShellApp::register_facilities() {
  router_ = std::make_unique<Router>(config_, [this](desktop::Invocation inv) {
    const auto& handler = builder_.command_handler();
    return handler ? handler(handle_, std::move(inv)) : false;
  });
  PageFacilities ports;
  ports.window = this;
  ports.autostart = autostart_.get();
  if (builder_.has(FacilityKind::Opener)) {
    ports.open_url = [](const std::string& url) -> Status {
      const gchar* argv[] = {"xdg-open", url.c_str(), nullptr};
      GError* e = nullptr;
      if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                         nullptr, nullptr, &e)) {
        std::string text = e ? e->message : "xdg-open could not be started";
        if (e) g_error_free(e);
        return err(text);
      }
      return {};
    };
  }
  if (builder_.has(FacilityKind::HttpClient))
    http_ = std::make_unique<HttpFacility>(config_, [this](HttpEvents& events) {
      return std::make_unique<CurlTransport>([this](std::function<void()> fn) { post(std::move(fn)); }, events);
    });
  ports.http = http_.get();
  ports.updater = updater_facility_.get();
  ports.ending = &ending_;
  register_page_facilities(*router_, config_, ports);
}

// SIGTERM (a log-out, a shut-down, a service manager), SIGINT and SIGHUP end the program through
// the page's way out; the same one again while it runs ends it at once. They arrive on the main loop
// (GLib's own handler), so the ending runs on the main thread like everything of the page. A SIGHUP
// ignored when the program starts (nohup, a launcher that detaches it) stays ignored: whoever started
// it meant it to outlive its terminal.
void GtkShellApp::listen_for_end_signals() {
  for (int sig : kEndSignals) {
    if (sig == SIGHUP && ignored_at_start(SIGHUP)) continue;
    g_unix_signal_add(sig, [](gpointer p) -> gboolean {
      auto* entry = static_cast<std::pair<GtkShellApp*, int>*>(p);
      entry->first->ending_.request({desktop::SystemEndKind::Signal, entry->second});
      return G_SOURCE_CONTINUE;
    }, new std::pair<GtkShellApp*, int>(this, sig));
  }
}

std::vector<MonitorInfo> GtkShellApp::monitors() {
  std::vector<MonitorInfo> list;
  GdkDisplay* display = gdk_display_get_default();
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    list.push_back({model ? std::optional<std::string>(model) : std::nullopt, g.x * scale, g.y * scale,
                    g.width * scale, g.height * scale, static_cast<double>(scale)});
  }
  return list;
}

// ---------------------------------------------------------------- window events

gboolean GtkShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  if (!self->intercept_close_) return FALSE;
  (void)self->handle_->try_emit("shell://close-requested", OrderedJson(nullptr));
  return TRUE;
}

gboolean GtkShellApp::on_state(GtkWidget*, GdkEventWindowState* e, gpointer p) {
  static_cast<GtkShellApp*>(p)->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void GtkShellApp::on_destroy(GtkWidget*, gpointer p) {
  auto* self = static_cast<GtkShellApp*>(p);
  self->window_open_ = false;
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
  if (!std::exchange(quitting_, true)) exit_code_ = code;
  if (guard_) guard_->stop_taking();  // the loop ends: a later launch waits for the guard to come free
  main_.stop();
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
  listen_for_end_signals();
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
        // The guard decided before the log was open: what it could not use goes there now.
        if (self->guard_)
          for (const auto& note : self->guard_->notes()) qv::log::warn(kTarget, "{}", note);
        // The desktop's session manager hears of the running copy once the log is open for what
        // the registration meets.
        self->session_manager_.start();
        return G_SOURCE_REMOVE;
      },
      this);
  gtk_main();
  main_.stop();
  if (guard_) guard_->release();
  end_process(exit_code_);
}

}  // namespace

Result<std::unique_ptr<App>> build_platform_app(const Builder& builder, config::AppConfig config) {
  auto app = std::make_unique<GtkShellApp>(builder, std::move(config));
  if (auto ok = app->build(); !ok) return err(ok.error());
  return std::unique_ptr<App>(std::move(app));
}

}  // namespace qv::shell
