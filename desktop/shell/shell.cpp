/*
 * Records the start-up plan as plain data and acts on none of it. Facility calls append a
 * FacilityPlan, so calling one twice leaves two entries, while setup and invoke_handler overwrite
 * their single callback. The GTK back end keeps a reference to the Builder, not a copy, so the
 * Builder must outlive the App built from it.
 */
#include "shell.h"

#include <algorithm>

namespace qv::shell {

Builder& Builder::single_instance(SecondInstanceHandler handler) {
  facilities_.push_back({FacilityKind::SingleInstance, std::move(handler), false, {}});
  return *this;
}
Builder& Builder::updater() {
  facilities_.push_back({FacilityKind::Updater, {}, false, {}});
  return *this;
}
Builder& Builder::http_client() {
  facilities_.push_back({FacilityKind::HttpClient, {}, false, {}});
  return *this;
}
Builder& Builder::opener(bool intercept_links) {
  facilities_.push_back({FacilityKind::Opener, {}, intercept_links, {}});
  return *this;
}
Builder& Builder::autostart(std::vector<std::string> launch_args) {
  facilities_.push_back({FacilityKind::Autostart, {}, false, std::move(launch_args)});
  return *this;
}
Builder& Builder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
Builder& Builder::invoke_handler(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
bool Builder::has(FacilityKind kind) const {
  return std::any_of(facilities_.begin(), facilities_.end(),
                     [kind](const FacilityPlan& f) { return f.kind == kind; });
}

}  // namespace qv::shell
