// The silent update's run, and the system's pieces of it.
#include "silent_update.h"

#include <thread>

#include <fmt/format.h>

#include "helper_client.h"
#include "qv/fs.h"
#include "qv/log.h"

namespace qv::desktop {

std::string update_package_name(std::string_view version) {
#ifdef _WIN32
  return fmt::format("qorva-update-{}.msi", version);
#else
  return fmt::format("qorva-update-{}.deb", version);
#endif
}

Result<std::string> run_silent_update(const SilentUpdatePorts& ports) {
  // Held from the start, so that no installation of the facility begins while this run may still
  // hand a package to the helper, and two runs never write, hand over and delete one file.
  auto hold = ports.slot->try_take();
  if (!hold) return err(std::string(shell::kAlreadyInstalling));
  if (!ports.helper_status()) return std::string("unavailable");
  auto updater = ports.updater();
  if (!updater) return err(updater.error());
  auto checked = (*updater)->check();
  if (!checked) return err(checked.error());
  if (!checked->has_value()) return std::string("up_to_date");
  const shell::Release& release = **checked;

  // Verified in memory before anything reaches the disk.
  auto package = (*updater)->download(release);
  if (!package) return err(package.error());

  auto folder = ports.temp_dir();
  if (!folder) return err("download folder: " + folder.error());
  const std::filesystem::path file = *folder / update_package_name(release.version);
  const std::string path = path_text(file);
  if (auto saved = write_file_replace(file, *package); !saved)
    return err(fmt::format("save {}: {}", path, saved.error()));
  package->clear();
  package->shrink_to_fit();

  HelperOutcome outcome = ports.install_update(path, release.signature);
  std::error_code ec;
  std::filesystem::remove(file, ec);

  switch (outcome.kind) {
    case HelperOutcome::Kind::Done:
      log::info(kUpdateLogTarget, "[update] helper is installing {} silently; exiting so it can",
                release.version);
      hold->keep();  // the helper installs until the program has ended
      ports.exit_soon();
      return std::string("installing");
    case HelperOutcome::Kind::Unavailable:
      return std::string("unavailable");
    case HelperOutcome::Kind::Refused:
      break;
  }
  log::warn(kUpdateLogTarget, "[update] helper refused {}: {}", release.version, outcome.message);
  return err(outcome.message);
}

SilentUpdatePorts system_silent_update_ports(const AppHandlePtr& app) {
  SilentUpdatePorts p;
  p.helper_status = privileged_helper_status;
  p.updater = []() -> Result<std::shared_ptr<const shell::Updater>> {
    std::shared_ptr<const shell::Updater> u = shell::app_updater();
    if (!u) return err("the updater is not set up");
    return u;
  };
  p.temp_dir = user_private_dir;
  p.install_update = helper_install_update;
  p.exit_soon = [app] {
    try {
      std::thread(exit_after_update, app).detach();
    } catch (const std::system_error& e) {
      // The helper's installation ends the program itself when it does not exit in time.
      log::warn(kUpdateLogTarget, "[update] cannot start the exit thread: {}", e.what());
    }
  };
  return p;
}

Result<std::string> install_update_silently(const AppHandlePtr& app) {
  return run_silent_update(system_silent_update_ports(app));
}

}  // namespace qv::desktop
