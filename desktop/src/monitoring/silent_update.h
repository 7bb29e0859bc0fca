// The silent update: the shell's updater checks the channel, downloads and verifies the
// package; the package is saved in the user's temporary folder and handed, with its signature,
// to the helper, which installs it and starts the program again. After the helper has accepted,
// the program ends so that the installation can replace it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "install_slot.h"
#include "monitoring.h"
#include "qv/result.h"
#include "updater.h"

namespace qv::desktop {

inline constexpr std::string_view kUpdateLogTarget = "app_lib::silent_update";

// What one run needs. `updater` fails with the updater's error text when there is none.
struct SilentUpdatePorts {
  std::function<bool()> helper_status;
  std::function<Result<std::shared_ptr<const shell::Updater>>()> updater;
  // The user's own folder for the downloaded package (see user_private_dir).
  std::function<Result<std::filesystem::path>()> temp_dir;
  std::function<HelperOutcome(std::string path, std::string signature)> install_update;
  // Starts the thread that ends the program after an accepted update.
  std::function<void()> exit_soon;
  // The program's one installation at a time, shared with the updater facility's installs.
  shell::InstallSlot* slot = &shell::app_install_slot();
};
SilentUpdatePorts system_silent_update_ports(const AppHandlePtr& app);

// "qorva-update-{version}" with the installer package's extension of this OS (.msi, .deb).
std::string update_package_name(std::string_view version);

// One run: "installing", "up_to_date", "unavailable" or an error text. While another
// installation holds the slot (the updater facility's, or another run's) the run stands aside with
// the error shell::kAlreadyInstalling, asking neither the helper nor the channel.
Result<std::string> run_silent_update(const SilentUpdatePorts& ports);

}  // namespace qv::desktop
