#include "session_manager_linux.h"

#include "qv/log.h"

namespace qv::shell {

namespace {

constexpr std::string_view kTarget = "app_lib::shell";
constexpr const char* kManager = "org.gnome.SessionManager";
constexpr const char* kManagerPath = "/org/gnome/SessionManager";
constexpr const char* kClientInterface = "org.gnome.SessionManager.ClientPrivate";
// How long the manager is given to take the answer that the program is done, at its very end.
constexpr int kResponseLimitMs = 1000;
constexpr int kRegisterLimitMs = 10000;

// The manager's own answer when nobody holds its name: a desktop without one.
bool no_manager(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

SessionManagerClient::SessionManagerClient(std::string app_id, End end)
    : app_id_(std::move(app_id)), end_(std::move(end)) {
  // The start-up id the session manager gave an autostarted program is this run's alone: a
  // program this one starts (a restart) registers afresh. Taken before other threads run.
  if (const char* id = g_getenv("DESKTOP_AUTOSTART_ID")) startup_id_ = id;
  g_unsetenv("DESKTOP_AUTOSTART_ID");
}

SessionManagerClient::~SessionManagerClient() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void SessionManagerClient::start() {
  if (cancel_) return;
  cancel_ = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SESSION, cancel_, on_bus, this);
}

void SessionManagerClient::on_bus(GObject*, GAsyncResult* result, gpointer p) {
  GError* e = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &e);
  if (!bus) {
    if (!g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::info(kTarget, "[session_manager] no session bus ({}): the session manager is not heard", e->message);
    g_error_free(e);
    return;
  }
  auto* self = static_cast<SessionManagerClient*>(p);
  self->bus_ = bus;
  // Heard from before the registration's answer, so that nothing the manager says to the new
  // client is missed; only the client's own path counts (on_signal).
  self->subscription_ = g_dbus_connection_signal_subscribe(bus, kManager, kClientInterface, nullptr, nullptr,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self, nullptr);
  g_dbus_connection_call(bus, kManager, kManagerPath, kManager, "RegisterClient",
                         g_variant_new("(ss)", self->app_id_.c_str(), self->startup_id_.c_str()), G_VARIANT_TYPE("(o)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, kRegisterLimitMs, self->cancel_, on_registered, self);
}

void SessionManagerClient::on_registered(GObject* source, GAsyncResult* result, gpointer p) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &e);
  if (!reply) {
    if (!no_manager(e) && !g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      log::warn(kTarget, "[session_manager] registration refused: {}; the end of the session is not heard", e->message);
    g_error_free(e);
    return;
  }
  auto* self = static_cast<SessionManagerClient*>(p);
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  self->client_ = path;
  g_variant_unref(reply);
  log::info(kTarget, "[session_manager] registered with the session manager as {}", self->client_);
}

void SessionManagerClient::on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                                     const gchar* member, GVariant*, gpointer p) {
  auto* self = static_cast<SessionManagerClient*>(p);
  if (self->client_.empty() || self->client_ != path) return;
  std::string_view what(member);
  if (what == "QueryEndSession") {
    // Nothing holds the session back: the program's way out runs at the end itself.
    g_dbus_connection_call(self->bus_, kManager, path, kClientInterface, "EndSessionResponse",
                           g_variant_new("(bs)", TRUE, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           nullptr, nullptr);
  } else if (what == "EndSession") {
    // The manager waits for the answer before it goes on: given once the way out is over.
    self->end_({desktop::SystemEndKind::SessionEnd}, [self] { self->respond_now(true); });
  } else if (what == "Stop") {
    self->end_({desktop::SystemEndKind::SessionEnd}, {});
  }
  // CancelEndSession: nothing was held back by the query.
}

// Sent and answered before the program ends, which it does right after this.
void SessionManagerClient::respond_now(bool is_ok) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, kManager, client_.c_str(), kClientInterface, "EndSessionResponse",
                                                g_variant_new("(bs)", is_ok ? TRUE : FALSE, ""), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kResponseLimitMs, nullptr, &e);
  if (reply) {
    g_variant_unref(reply);
    return;
  }
  log::warn(kTarget, "[session_manager] the end of the session's answer did not reach the manager: {}", e->message);
  g_error_free(e);
}

}  // namespace qv::shell
