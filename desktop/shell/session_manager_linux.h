// The desktop's session manager on Linux (org.gnome.SessionManager on the session bus), where
// there is one: the program registers as its client, answers its query for the end of the session
// at once, and at the end of the session leaves through the system's end of the program before it
// tells the manager that it is done. Without a session bus or a session manager there is nothing
// to hear. Runs on the main loop (GDBus), like the rest of the ending.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

#include "app_handle.h"

namespace qv::shell {

class SessionManagerClient {
 public:
  // `end` ends the program for the system; it runs `released` once the way out is over, before
  // the program ends. Made before the program's other threads start (it takes its start-up id
  // from the environment).
  using End = std::function<void(const desktop::SystemEnd& why, std::function<void()> released)>;
  SessionManagerClient(std::string app_id, End end);
  ~SessionManagerClient();
  SessionManagerClient(const SessionManagerClient&) = delete;
  SessionManagerClient& operator=(const SessionManagerClient&) = delete;

  // Looks for the session manager and registers; returns at once.
  void start();

 private:
  static void on_bus(GObject*, GAsyncResult* result, gpointer self);
  static void on_registered(GObject*, GAsyncResult* result, gpointer self);
  static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                        const gchar* member, GVariant* parameters, gpointer self);
  void respond_now(bool is_ok);

  std::string app_id_;
  std::string startup_id_;
  End end_;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
  std::string client_;  // the client's object path once registered
};

}  // namespace qv::shell
