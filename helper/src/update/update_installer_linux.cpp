// The installer on Linux is dpkg: a package's properties are the control fields Package (its
// upgrade identity) and Version, the installed product is the package of that name in dpkg's
// database, and its install location the folder that holds the app among its files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "qv/os_error.h"
#include "system/process_lookup.h"
#include "update_installer.h"

// Handed to posix_spawnp below, so a child inherits the helper's environment.
extern char** environ;

namespace qv::helper {

namespace {

// The dpkg tools end their output with a line feed, which would otherwise become part of the
// value: "1.4.0\n" becomes "1.4.0".
std::string trim_line_ends(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Asks dpkg-deb for a single field, which it prints as the bare value. A program that cannot run,
// a non-zero exit code and an empty value each become an error, so a returned value is not empty.
qv::Result<std::string> control_field(const std::string& package_path, const char* field) {
  std::string out;
  auto rc = run_with_output(dpkg_settings().dpkg_deb, {"-f", package_path, field}, &out, nullptr);
  if (!rc) return err(fmt::format("open package ({})", rc.error()));
  if (*rc != 0) return err(fmt::format("open package ({})", *rc));
  std::string value = trim_line_ends(out);
  if (value.empty()) return err(fmt::format("package has no {}", field));
  return value;
}

// Puts the database option ahead of the query's own arguments. The installation root is left out
// because these queries only read the database.
std::vector<std::string> query_args(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = dpkg_database_args(false);
  args.insert(args.end(), rest);
  return args;
}

}  // namespace

// Returns a reference to one shared object, so a change made through it applies to every later
// dpkg call and lock probe.
DpkgSettings& dpkg_settings() {
  static DpkgSettings settings;
  return settings;
}

std::vector<std::string> dpkg_database_args(bool with_instdir) {
  std::vector<std::string> args;
  const DpkgSettings& s = dpkg_settings();
  // An empty setting adds no option, which leaves dpkg on its own default.
  if (!s.admindir.empty()) args.push_back("--admindir=" + s.admindir);
  if (with_instdir && !s.instdir.empty()) args.push_back("--instdir=" + s.instdir);
  return args;
}

// Initialises the attributes itself, so the caller passes raw storage. A blocked signal mask is
// inherited across exec; without the empty mask a child would start with SIGTERM blocked like the
// helper.
void init_child_spawn_attributes(void* posix_spawnattr, short extra_flags) {
  auto* attr = static_cast<posix_spawnattr_t*>(posix_spawnattr);
  ::posix_spawnattr_init(attr);
  sigset_t none, term;
  sigemptyset(&none);
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::posix_spawnattr_setsigmask(attr, &none);
  ::posix_spawnattr_setsigdefault(attr, &term);
  ::posix_spawnattr_setflags(attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

qv::Result<int> run_with_output(const std::string& program, const std::vector<std::string>& args,
                                std::string* captured, const std::string* output_file) {
  // The pointers refer to the strings of `program` and `args`, which outlive the spawn. The list
  // has to end with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  int log_fd = -1;
  // Close-on-exec keeps other children from inheriting the write end, which would delay the end of
  // file for the reader below. The child's descriptor 1 is made by dup2 and stays open.
  if (captured && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return err(last_os_error());
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Only standard output is captured; standard error goes to the null device, so warnings cannot
  // mix with the text that the callers parse. When both targets are given, the capture wins.
  if (captured) {
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (output_file) {
    // A new file only: nothing planted at the path (a link, an old log) is followed or appended to.
    log_fd = ::open(output_file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      // The error text is taken before the clean-up call, which could change errno.
      std::string why = last_os_error();
      ::posix_spawn_file_actions_destroy(&actions);
      return err(fmt::format("open {}: {}", *output_file, why));
    }
    ::posix_spawn_file_actions_adddup2(&actions, log_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawnattr_t attr;
  init_child_spawn_attributes(&attr, 0);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (log_fd >= 0) ::close(log_fd);
  // The parent must drop its own write end before reading; while it is open, read() would never
  // report the end of the output.
  if (captured) ::close(pipe_fds[1]);
  // posix_spawnp returns the error number instead of setting errno, so the text is made from `rc`.
  if (rc != 0) {
    if (captured) ::close(pipe_fds[0]);
    return err(rc == ENOENT ? std::string("program not found") : os_error_text(rc));
  }
  // The pipe is drained before waitpid. A child that writes more than the pipe holds would
  // otherwise block while the helper waits for it to exit.
  if (captured) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n > 0) {
        captured->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Only a read interrupted by a signal is repeated. End of file or another error ends the
        // capture, keeping what was read so far.
        break;
      }
    }
    ::close(pipe_fds[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return err(last_os_error());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal is reported the way shells do it: SIGKILL, signal 9, gives 137, so
  // it is not mistaken for success.
  return 128 + WTERMSIG(status);
}

const std::vector<ReleaseEdition>& release_editions() {
  // On Linux the upgrade code is the Debian package name, as read from the control field Package.
  static const std::vector<ReleaseEdition> editions = {{"Qorva HR", "qorva-hr"},
                                                        {"Qorva HR Lite", "qorva-hr-lite"}};
  return editions;
}

std::string_view package_magic() { return "!<arch>\n"; }
std::string_view not_a_package_text() { return "not a Debian package"; }
std::string_view installer_name() { return "dpkg"; }
std::string_view installer_program() { return "dpkg"; }

InstallerPort system_installer_port() {
  InstallerPort port;
  port.package_properties = [](const std::string& path) -> qv::Result<PackageProperties> {
    auto code = control_field(path, "Package");
    if (!code) return err(code.error());
    auto version = control_field(path, "Version");
    if (!version) return err(version.error());
    return PackageProperties{*code, *version};
  };
  port.installed_versions = [](const std::string& code) {
    std::vector<std::string> out;
    std::string text;
    auto rc = run_with_output(dpkg_settings().dpkg_query,
                              query_args({"-W", "-f=${db:Status-Abbrev}\t${Version}\n", code}), &text,
                              nullptr);
    // dpkg-query fails for a package it does not know, so an empty list covers both that and a
    // query that could not run.
    if (!rc || *rc != 0) return out;
    // Only the first line is used. "ii \t1.4.0" has its tab at index 3 and 'i' at index 1, and
    // yields "1.4.0". A package removed with its configuration kept reads "rc", and yields
    // nothing.
    std::string line = trim_line_ends(text.substr(0, text.find('\n')));
    std::size_t tab = line.find('\t');
    // The second letter of the abbreviated status is 'i' only for an installed package.
    if (tab == std::string::npos || tab < 2 || line[1] != 'i') return out;
    std::string version = line.substr(tab + 1);
    if (!version.empty()) out.push_back(version);
    return out;
  };
  port.install_locations = [](const std::string& code) {
    std::vector<std::string> out;
    std::string text;
    auto rc = run_with_output(dpkg_settings().dpkg_query, query_args({"-L", code}), &text, nullptr);
    if (!rc || *rc != 0) return out;
    std::string_view rest = text;
    // Walks the listed paths one per line; a last line without a line feed is still handled, after
    // which `rest` is empty and the loop ends.
    while (!rest.empty()) {
      std::size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
      auto name = file_name_of(line);
      auto folder = folder_of(line);
      if (!name || !folder || *name != kAppExeName) continue;
      // dpkg lists paths as seen from the installation root, so a configured root is put in front:
      // "/tmp/root/" and "/opt/app" give "/tmp/root/opt/app". Its trailing slashes are dropped to
      // avoid a double one.
      std::string root = dpkg_settings().instdir;
      while (!root.empty() && root.back() == '/') root.pop_back();
      out.push_back(root + std::string(*folder));
      // The first file with the app's name decides, so at most one location is returned.
      break;
    }
    return out;
  };
  return port;
}

InstallerProbe probe_system_installer() {
  std::string admindir = dpkg_settings().admindir.empty() ? "/var/lib/dpkg" : dpkg_settings().admindir;
  // Both locks are looked at because a front end such as apt can hold the first one while dpkg
  // itself is not running.
  for (const char* name : {"lock-frontend", "lock"}) {
    std::string path = admindir + "/" + name;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      // A lock file that does not exist cannot be held, so the next one is tried. Any other
      // failure leaves the state undecided.
      if (errno == ENOENT) continue;
      return InstallerProbe::Unknown;
    }
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    // F_GETLK only asks whether a write lock could be placed and takes none, so the probe does not
    // get in the way of dpkg. The zero length covers the file to its end.
    int rc = ::fcntl(fd, F_GETLK, &lk);
    ::close(fd);
    if (rc != 0) return InstallerProbe::Unknown;
    // The kernel sets the type to F_UNLCK when nothing conflicts; otherwise it describes the lock
    // that another process holds.
    if (lk.l_type != F_UNLCK) return InstallerProbe::Busy;
  }
  return InstallerProbe::Idle;
}

}  // namespace qv::helper
