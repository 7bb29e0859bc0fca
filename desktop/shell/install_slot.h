// One installation of an update at a time, whichever road runs it: the updater facility's own
// installer for the page, or the silent run that hands a package to the helper. A road takes the
// slot before it starts and gives it back when it is done; a road that finds it taken stands aside
// and answers kAlreadyInstalling, which the page reads as an installation in progress. A road
// whose installation ends the program (the helper's, or the facility's before its restart) keeps
// the slot to the end. Safe to use from any thread.
#pragma once

#include <atomic>
#include <optional>
#include <string_view>
#include <utility>

namespace qv::shell {

inline constexpr std::string_view kAlreadyInstalling = "an update is already being installed";

class InstallSlot {
 public:
  // The slot while one road holds it; moving it hands it on, dropping it gives it back.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (slot_) slot_->taken_.store(false);
    }
    // The installation runs on until the program ends: the slot is never given back.
    void keep() { slot_ = nullptr; }

   private:
    friend class InstallSlot;
    explicit Hold(InstallSlot* slot) : slot_(slot) {}
    InstallSlot* slot_;
  };

  // nullopt when another road holds it.
  std::optional<Hold> try_take() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true)) return std::nullopt;
    return Hold(this);
  }
  bool taken() const { return taken_.load(); }

 private:
  std::atomic<bool> taken_{false};
};

// The program's one slot, shared by the updater facility and the silent update.
inline InstallSlot& app_install_slot() {
  static InstallSlot slot;
  return slot;
}

}  // namespace qv::shell
