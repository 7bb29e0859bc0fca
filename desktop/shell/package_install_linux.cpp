// The updater's install step on Linux: the verified .deb goes into a fresh folder of mkdtemp's
// (0700, the user's own) and is installed as root through polkit with apt-get, which resolves
// the package's dependencies in the same transaction or changes nothing. (dpkg -i followed by a
// repair would leave the package unpacked but unconfigured between the two steps and ask for the
// administrator's consent twice.)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "package_install.h"
#include "qv/os_error.h"

extern char** environ;

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPackageName = "qorva-update.deb";

Result<int> spawn_and_wait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = 0;
  int rc = ::posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return err(argv[0] + " could not be started: " + os_error_text(rc));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return err(argv[0] + ": " + last_os_error());
  }
  if (WIFSIGNALED(status)) return err(argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

Status write_private(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(last_os_error());
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = last_os_error();
      ::close(fd);
      return err(why);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return err(last_os_error());
  return {};
}

// pkexec answers 126 when the user dismissed the authentication dialog and 127 when the
// authorisation was not obtained; any other code is the package tool's own.
Status outcome(const Result<int>& ran) {
  if (!ran) return err("updater_install: " + ran.error());
  if (*ran == 0) return {};
  if (*ran == 126 || *ran == 127)
    return err("updater_install: the administrator's authentication was cancelled or refused (pkexec exit code " +
               std::to_string(*ran) + ")");
  return err("updater_install: the package could not be installed (apt-get exit code " + std::to_string(*ran) + ")");
}

}  // namespace

InstallPackage system_package_installer(PackageInstallOptions options) {
  RunInstaller run = options.run ? std::move(options.run) : RunInstaller(spawn_and_wait);
  return [run](const Release&, const std::string& package) -> Status {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string dir = (base / "qorva-update-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return err("updater_install: no private folder for the package: " + last_os_error());
    std::string file = (fs::path(dir) / kPackageName).string();
    Status done = write_private(file, package);
    if (!done) {
      done = err("updater_install: save " + file + ": " + done.error());
    } else {
      done = outcome(run({"pkexec", "/usr/bin/apt-get", "install", "-y", file}));
    }
    fs::remove_all(dir, ec);
    return done;
  };
}

}  // namespace qv::shell
