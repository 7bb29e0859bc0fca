/*
 * Connects the page's commands to the back end's ports: arguments are read from JSON, checked, and
 * passed on, and the outcome goes back through the command's reply. The updater's slow work runs
 * on detached threads that post their results to the main thread, where `current_` and
 * `downloading_` are read and changed without a lock. The updater's calls build on one another: a
 * check yields the rid, a download under that rid fetches the package, and an install needs that
 * package in memory.
 */
#include "facilities.h"

#include <cmath>
#include <thread>

#include "package_install.h"

namespace qv::shell {
namespace {

// Infinity and NaN count as no number, since `whole` could not round them to a meaningful integer.
std::optional<double> number(const Json& args, const char* key) {
  auto v = json_number(args, key);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Rounds to the nearest integer, halves away from zero: 800.5 becomes 801 and -10.5 becomes -11.
int whole(double v) { return static_cast<int>(std::lround(v)); }

Result<OrderedJson> null_value() { return OrderedJson(nullptr); }

// Success carries no value of its own, so the page gets null; a failure keeps its error text.
Result<OrderedJson> status_value(const Status& s) {
  return s ? null_value() : Result<OrderedJson>(err(s.error()));
}

}  // namespace

// Sessions and transport each need a reference to the other, so the sessions are given `forward_`,
// which stands in for the transport until that exists. The members must stay declared in the order
// `forward_`, `sessions_`, `transport_`: `make` receives finished sessions, and on destruction the
// transport goes first, while the sessions it reports to still exist. Until `target` is set here,
// a start or cancel through `forward_` would follow a null pointer, so `make` must not cause one.
HttpFacility::HttpFacility(const config::AppConfig& config, const MakeTransport& make)
    : sessions_(config, forward_), transport_(make(sessions_)) {
  forward_.target = transport_.get();
}

UpdaterFacility::UpdaterFacility(std::shared_ptr<Updater> updater, MainThread& main, Emit emit,
                                 InstallPackage install, InstallSlot& slot)
    : updater_(std::move(updater)), main_(main), emit_(std::move(emit)), install_(std::move(install)), slot_(slot) {}

std::unique_ptr<UpdaterFacility> make_updater_facility(const config::AppConfig& config, MainThread& main,
                                                       std::shared_ptr<desktop::AppHandle> app) {
  // One updater object serves both the page and the silent update, hence the shared pointer. The
  // facility is built without naming a slot, so it takes the default `app_install_slot()` and
  // thereby excludes the silent update's installation.
  auto updater = std::make_shared<Updater>(config, desktop::make_system_http_transport(), QV_OS_WORD, "x86_64");
  set_app_updater(updater);
  auto emit = [app = std::move(app)](std::string_view event, const OrderedJson& payload) { app->emit(event, payload); };
  return std::make_unique<UpdaterFacility>(std::move(updater), main, std::move(emit), system_package_installer());
}

// Null for a missing rid, for one that a newer release has replaced, and when nothing has been
// found yet. The pointer goes into `current_` and is good only until that changes, so callers copy
// what their thread needs before starting it.
const UpdaterFacility::Pending* UpdaterFacility::pending(const Json& args) const {
  auto rid = json_u64(args, "rid");
  return rid && current_ && current_->rid == *rid ? &*current_ : nullptr;
}

// The package's bytes count as held until the last of its users lets go of them.
UpdaterFacility::Package UpdaterFacility::keep_package(std::string bytes) {
  // Read before the move below, which leaves `bytes` without its content. The deleter subtracts
  // this same number, so the count returns to where it was.
  const std::uint64_t size = bytes.size();
  *held_ += size;
  // The deleter owns a share of the counter, not a pointer to the facility, so a package that an
  // installation still holds can be released after the facility is gone.
  return Package(new std::string(std::move(bytes)), [held = held_, size](const std::string* p) {
    *held -= size;
    delete p;
  });
}

// The request blocks, so it runs on its own thread; comparing the result with `current_` waits for
// the main thread. Finding no release answers null and leaves `current_` as it was, so an rid
// given out earlier goes on working.
void UpdaterFacility::check(Reply reply) {
  std::thread([this, updater = updater_, reply]() {
    auto found = updater->check();
    main_.post([this, found = std::move(found), reply]() mutable {
      if (!found) return reply(err(found.error()));
      if (!*found) return reply(OrderedJson(nullptr));
      Release& rel = **found;
      // Version, URL and signature together identify a release. Say the first check finds 1.2.0
      // and gives it rid 1: finding it again answers 1 and keeps its package, while finding 1.3.0
      // answers 2, after which a download or install asking for 1 is refused. In the first case
      // the release is still overwritten, so that changed notes or a changed date reach the page.
      const bool same = current_ && current_->release.version == rel.version && current_->release.url == rel.url &&
                        current_->release.signature == rel.signature;
      if (same)
        current_->release = std::move(rel);
      else
        current_ = Pending{next_++, std::move(rel), nullptr};  // the release before, and its package, go
      const Release& r = current_->release;
      reply(OrderedJson{{"rid", current_->rid}, {"version", r.version}, {"currentVersion", r.current_version},
                        {"date", r.date ? OrderedJson(*r.date) : OrderedJson(nullptr)},
                        {"body", r.notes ? OrderedJson(*r.notes) : OrderedJson(nullptr)}});
    });
  }).detach();
}

// Answers at once when the package is already held. Otherwise the caller joins the list for its
// rid, and the first one on that list starts the thread.
void UpdaterFacility::download(const Json& args, Reply reply) {
  const Pending* p = pending(args);
  if (!p) return reply(err("updater_download: no release with that rid"));
  if (p->package) return reply(OrderedJson(nullptr));
  // Creates the list if there is none, so its length tells who came first: 1 starts the download,
  // 2 or more only wait.
  auto& waiting = downloading_[p->rid];
  waiting.push_back(std::move(reply));
  if (waiting.size() > 1) return;  // the download in flight answers this caller too
  // The release is copied into the thread because a check may replace `current_` while the
  // download runs.
  std::thread([this, updater = updater_, release = p->release, rid = p->rid]() {
    auto bytes = updater->download(release, [this, rid](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      emit_("shell://updater-progress",
            OrderedJson{{"rid", rid}, {"chunkLength", chunk},
                        {"contentLength", total ? OrderedJson(*total) : OrderedJson(nullptr)}});
    });
    // The rid is compared again because a check may have put another release in place meanwhile;
    // the package must not be attached to that one.
    main_.post([this, rid, bytes = std::move(bytes)]() mutable {
      // A failed download keeps the release, so that the next try downloads it again.
      if (bytes && current_ && current_->rid == rid) current_->package = keep_package(std::move(*bytes));
      // The list is taken out and its entry erased before anyone is answered. A caller who reacts
      // to a failure by asking again then starts a new download, rather than joining a list that
      // nothing will answer any more.
      auto callers = std::move(downloading_[rid]);
      downloading_.erase(rid);
      for (auto& answer : callers) answer(bytes ? Result<OrderedJson>(OrderedJson(nullptr)) : err(bytes.error()));
    });
  }).detach();
}

// Takes the slot before looking at the arguments, so a second request hears that an installation
// is running whatever rid it names. The early returns below drop `hold`, which gives the slot
// back.
void UpdaterFacility::install(const Json& args, Reply reply) {
  auto hold = slot_.try_take();
  if (!hold) return reply(err("updater_install: " + std::string(kAlreadyInstalling)));
  const Pending* p = pending(args);
  if (!p) return reply(err("updater_install: no release with that rid"));
  if (!p->package) return reply(err("updater_install: the release has not been downloaded"));
  // A Hold can be moved but not copied, while both the thread's lambda and the one it posts
  // capture it; sharing it lets the slot stay taken until the last of them is gone, unless `keep`
  // is called.
  auto held = std::make_shared<InstallSlot::Hold>(std::move(*hold));
  // `package` is a share of the bytes, so they stay in memory for the installer even if a check
  // replaces the release meanwhile.
  std::thread([this, install = install_, release = p->release, package = p->package, rid = p->rid, held, reply]() {
    auto done = install(release, *package);
    main_.post([this, rid, done = std::move(done), held, reply] {
      // Installed, the release is done with and the slot stays taken: the page restarts the
      // program next, and nothing is to install over it meanwhile. A failed install keeps the
      // release and its package, so that the employee may try again without downloading it anew.
      if (done) {
        held->keep();
        // A check during the installation may have found another release, which must not be thrown
        // away with this one.
        if (current_ && current_->rid == rid) current_.reset();
      }
      reply(status_value(done));
    });
  }).detach();
}

// The handlers keep `config` by reference and the ports as plain pointers, so these must outlive
// the router's use of them. Commands of a null port are not registered.
void register_page_facilities(Router& r, const config::AppConfig& config, const PageFacilities& ports) {
  r.add("app_version", [&config](const Json&, Reply reply) { reply(OrderedJson(config.identity.version)); });
  r.add("app_name", [&config](const Json&, Reply reply) { reply(OrderedJson(config.identity.product_name)); });

  if (PageWindowPort* w = ports.window) {
    r.add("window_available_monitors", [w](const Json&, Reply reply) {
      // Made an array explicitly, so that having no monitors answers [] and not null.
      OrderedJson list = OrderedJson::array();
      for (const auto& m : w->monitors())
        list.push_back(OrderedJson{{"name", m.name ? OrderedJson(*m.name) : OrderedJson(nullptr)},
                                   {"position", {{"x", m.x}, {"y", m.y}}},
                                   {"size", {{"width", m.width}, {"height", m.height}}},
                                   {"scaleFactor", m.scale}});
      reply(list);
    });
    r.add("window_set_size", [w](const Json& a, Reply reply) {
      auto width = number(a, "width"), height = number(a, "height");
      // Tested before rounding: 0.6 is refused although it would round to 1. Anything that passes
      // is at least 1 as an integer too.
      if (!width || !height || *width < 1 || *height < 1)
        return reply(err("window_set_size: width and height must be positive numbers"));
      w->set_size(whole(*width), whole(*height));
      reply(null_value());
    });
    r.add("window_set_position", [w](const Json& a, Reply reply) {
      auto x = number(a, "x"), y = number(a, "y");
      // Unlike a size, a position may be zero or negative, so only the presence of both numbers is
      // checked.
      if (!x || !y) return reply(err("window_set_position: x and y must be numbers"));
      w->set_position(whole(*x), whole(*y));
      reply(null_value());
    });
    r.add("window_set_always_on_top", [w](const Json& a, Reply reply) {
      auto v = json_bool(a, "value");
      if (!v) return reply(err("window_set_always_on_top: value must be a boolean"));
      w->set_always_on_top(*v);
      reply(null_value());
    });
    r.add("window_set_title", [w](const Json& a, Reply reply) {
      auto t = json_string(a, "title");
      if (!t) return reply(err("window_set_title: title must be a string"));
      w->set_title(*t);
      reply(null_value());
    });
    r.add("window_intercept_close", [w](const Json& a, Reply reply) {
      auto v = json_bool(a, "enabled");
      if (!v) return reply(err("window_intercept_close: enabled must be a boolean"));
      w->set_intercept_close(*v);
      reply(null_value());
    });
    // Answered before the window goes: closing it may end the program.
    r.add("window_close", [w](const Json&, Reply reply) {
      reply(null_value());
      w->close();
    });
    r.add("window_destroy", [w](const Json&, Reply reply) {
      reply(null_value());
      w->destroy();
    });
  }

  if (const AutostartPort* a = ports.autostart) {
    r.add("autostart_enable", [a](const Json&, Reply reply) { reply(status_value(a->enable())); });
    r.add("autostart_disable", [a](const Json&, Reply reply) { reply(status_value(a->disable())); });
    r.add("autostart_is_enabled", [a](const Json&, Reply reply) {
      auto on = a->is_enabled();
      // Both branches are spelled out as Result because the conditional operator needs one common
      // type.
      reply(on ? Result<OrderedJson>(OrderedJson(*on)) : Result<OrderedJson>(err(on.error())));
    });
  }

  if (ports.open_url) {
    // The handler holds its own copy of the `open_url` function, so it does not depend on `ports`
    // lasting beyond this call.
    r.add("opener_open_url", [&config, open = ports.open_url](const Json& a, Reply reply) {
      auto url = json_string(a, "url");
      if (!url) return reply(err("opener_open_url: url must be a string"));
      // The scope is checked before the URL reaches the system's handler; a refused URL is named
      // in the error.
      if (!config::opener_url_allowed(config, *url))
        return reply(err("opener_open_url: " + *url + " not allowed by the opener's scope"));
      reply(status_value(open(*url)));
    });
  }

  if (HttpFacility* http = ports.http) {
    r.add("http_fetch", [http](const Json& a, Reply reply) { http->sessions().fetch(a, std::move(reply)); });
    r.add("http_read", [http](const Json& a, Reply reply) { http->sessions().read(a, std::move(reply)); });
    r.add("http_cancel", [http](const Json& a, Reply reply) { http->sessions().cancel(a, std::move(reply)); });
  }

  if (UpdaterFacility* u = ports.updater) {
    r.add("updater_check", [u](const Json&, Reply reply) { u->check(std::move(reply)); });
    r.add("updater_download", [u](const Json& a, Reply reply) { u->download(a, std::move(reply)); });
    r.add("updater_install", [u](const Json& a, Reply reply) { u->install(a, std::move(reply)); });
  }

  // Answered first: the program may end right after.
  if (ProgramEnding* e = ports.ending) {
    r.add("program_ending_done", [e](const Json&, Reply reply) {
      reply(null_value());
      e->page_done();
    });
  }
}

}  // namespace qv::shell
