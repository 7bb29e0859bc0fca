// The updater facility as a test drives it: its calls answered through a loop the test turns,
// and an installer whose every run waits for the administrator's answer, which the test gives,
// as polkit's dialog and Windows Installer's elevation keep the installation waiting.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "facilities.h"
#include "support/manual_loop.h"

namespace qv::desktop::testing {

class WaitingConsent {
 public:
  // Runs of the installer so far, each "version:bytes".
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // The administrator's answer to the next run that asks (or to the one that waits).
  void answer(Status s) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Dismisses what waits now and whatever asks later.
  void dismiss_all() {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }

  shell::InstallPackage installer() {
    return [this](const shell::Release& r, const std::string& bytes) -> Status {
      std::unique_lock lock(mu_);
      runs_.push_back(r.version + ":" + std::to_string(bytes.size()));
      ++waiting_;
      cv_.wait(lock, [&] { return closing_ || !answers_.empty(); });
      Status s = err("the test ended");
      if (!answers_.empty()) {
        s = std::move(answers_.front());
        answers_.pop_front();
      }
      --waiting_;
      cv_.notify_all();
      return s;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
  std::deque<Status> answers_;
  std::size_t waiting_ = 0;
  bool closing_ = false;
};

// The facility over `updater`, its installs through `consent`, taking `slot`.
struct FacilityDriver {
  FacilityDriver(std::shared_ptr<shell::Updater> updater, shell::InstallSlot& slot)
      : facility(std::move(updater), loop.main, [](std::string_view, const OrderedJson&) {}, consent.installer(), slot) {}
  // No install outlives the test: what still waits is dismissed and its answer awaited.
  ~FacilityDriver() {
    consent.dismiss_all();
    loop.turn_until([&] {
      for (const Call& c : installs)
        if (!c.answer->has_value()) return false;
      return true;
    });
  }

  // Starts a call; its answer once the loop has carried it.
  struct Call {
    std::shared_ptr<std::optional<Result<OrderedJson>>> answer = std::make_shared<std::optional<Result<OrderedJson>>>();
    shell::Reply reply() const {
      return [a = answer](Result<OrderedJson> r) { *a = std::move(r); };
    }
  };
  Result<OrderedJson> wait(const Call& c) {
    if (!loop.turn_until([&] { return c.answer->has_value(); })) return err("no answer");
    return **c.answer;
  }
  Call check() {
    Call c;
    facility.check(c.reply());
    return c;
  }
  Call download(std::uint64_t rid) {
    Call c;
    facility.download(Json{{"rid", rid}}, c.reply());
    return c;
  }
  Call install(std::uint64_t rid) {
    Call c;
    facility.install(Json{{"rid", rid}}, c.reply());
    installs.push_back(c);
    return c;
  }
  // The id of a check that found a release (0 when it found none or failed).
  std::uint64_t checked() {
    auto r = wait(check());
    return r && r->is_object() ? (*r)["rid"].get<std::uint64_t>() : 0;
  }
  bool downloaded(std::uint64_t rid) { return wait(download(rid)).ok(); }
  // Turns the loop until the installer has been asked `runs` times in all.
  bool consent_asked(std::size_t runs) {
    return loop.turn_until([&] { return consent.runs().size() >= runs && consent.waiting() > 0; });
  }

  WaitingConsent consent;
  ManualLoop loop;
  shell::UpdaterFacility facility;
  std::vector<Call> installs;
};

}  // namespace qv::desktop::testing
