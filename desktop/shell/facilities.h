// The shell's own facilities as the page calls them (`shell|…`, desktop/shell/BRIDGE.md): the
// arguments read and checked here once, the work done through the back end's ports. Everything
// here runs on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_config.h"
#include "app_handle.h"
#include "autostart.h"
#include "bridge.h"
#include "http_client.h"
#include "install_slot.h"
#include "main_thread.h"
#include "program_ending.h"
#include "updater.h"

namespace qv::shell {

struct MonitorInfo {
  std::optional<std::string> name;
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels
  double scale = 1.0;
};

// The `main` window's operations the page may call.
class PageWindowPort {
 public:
  virtual ~PageWindowPort() = default;
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual void set_size(int width, int height) = 0;  // logical pixels
  virtual void set_position(int x, int y) = 0;       // logical pixels
  virtual void set_always_on_top(bool on) = 0;
  virtual void set_title(const std::string& title) = 0;
  // While on, a close of the window emits shell://close-requested instead of closing it.
  virtual void set_intercept_close(bool on) = 0;
  virtual void close() = 0;    // a close request, intercepted like the user's
  virtual void destroy() = 0;  // closes unconditionally
};

// Hands an allowed URL to the system's default handler.
using OpenUrl = std::function<Status(const std::string& url)>;

// Installs a downloaded, verified package (blocking; run on a worker thread).
using InstallPackage = std::function<Status(const Release& release, const std::string& package)>;

// The page's HTTP client: the exchanges and the transport that serves them.
class HttpFacility {
 public:
  using MakeTransport = std::function<std::unique_ptr<HttpTransportPort>(HttpEvents& events)>;
  HttpFacility(const config::AppConfig& config, const MakeTransport& make);
  HttpSessions& sessions() { return sessions_; }

 private:
  struct Forward final : HttpTransportPort {
    HttpTransportPort* target = nullptr;
    void start(std::uint64_t rid, FetchRequest req) override { target->start(rid, std::move(req)); }
    void cancel(std::uint64_t rid) override { target->cancel(rid); }
  };
  Forward forward_;
  HttpSessions sessions_;
  std::unique_ptr<HttpTransportPort> transport_;
};

// The updater's check, verified download and install; downloads and installs run on threads of
// their own and answer on the main thread. It keeps one release, the one the last check found,
// under one id: a check that finds the same release again answers that id, with the package
// already downloaded for it; one that finds another release drops the old one and what it held.
// An installation takes the program's install slot, so one runs at a time whatever id it was
// asked for, and none while the silent update hands a package to the helper.
class UpdaterFacility {
 public:
  using Emit = std::function<void(std::string_view event, const OrderedJson& payload)>;
  UpdaterFacility(std::shared_ptr<Updater> updater, MainThread& main, Emit emit, InstallPackage install,
                  InstallSlot& slot = app_install_slot());

  void check(Reply reply);
  void download(const Json& args, Reply reply);
  void install(const Json& args, Reply reply);

  // The bytes of the downloaded packages still in memory, an installation's among them.
  std::uint64_t held_bytes() const { return held_->load(); }

 private:
  using Package = std::shared_ptr<const std::string>;
  struct Pending {
    std::uint64_t rid = 0;
    Release release;
    Package package;  // once downloaded and verified
  };
  const Pending* pending(const Json& args) const;
  Package keep_package(std::string bytes);

  std::shared_ptr<Updater> updater_;
  MainThread& main_;
  Emit emit_;
  InstallPackage install_;
  InstallSlot& slot_;
  std::optional<Pending> current_;
  std::map<std::uint64_t, std::vector<Reply>> downloading_;  // callers waiting per download in flight
  std::shared_ptr<std::atomic<std::uint64_t>> held_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t next_ = 1;
};

// The updater run_app registers: the page's facility over it (its progress emitted through
// `app`, its install the system's own installer), and the same updater handed to the native side
// (set_app_updater) for the silent update.
std::unique_ptr<UpdaterFacility> make_updater_facility(const config::AppConfig& config, MainThread& main,
                                                       std::shared_ptr<desktop::AppHandle> app);

// What a back end offers; a null port leaves its facility out.
struct PageFacilities {
  PageWindowPort* window = nullptr;
  const AutostartPort* autostart = nullptr;
  OpenUrl open_url;
  HttpFacility* http = nullptr;
  UpdaterFacility* updater = nullptr;
  ProgramEnding* ending = nullptr;
};

void register_page_facilities(Router& router, const config::AppConfig& config, const PageFacilities& ports);

}  // namespace qv::shell
