// The Linux service manager: a systemd unit for the helper, driven through systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "qv/fs.h"
#include "qv/os_error.h"
#include "service.h"
#include "system/helper_log.h"
#include "system/service_process.h"
#include "update/staged.h"

namespace qv::helper {

namespace {

constexpr const char* kUnitName = "qorva-helper.service";
constexpr const char* kUnitDir = "/etc/systemd/system";

std::string unit_path() { return std::string(kUnitDir) + "/" + kUnitName; }

// A word of ExecStart= in systemd's quoting: specifiers and variables escaped, quotes around it.
std::string unit_word(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The first word of an ExecStart= value, as unit_word wrote it (or a bare word).
std::string first_unit_word(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::string out;
  if (v.empty() || v.front() != '"') {
    return std::string(v.substr(0, v.find_first_of(" \t")));
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < v.size()) c = v[++i];
    else if ((c == '%' || c == '$') && i + 1 < v.size() && v[i + 1] == c) ++i;
    out.push_back(c);
  }
  return out;
}

// KillMode=process: stopping the service ends the helper alone, as on Windows; the copies of the
// app that an update started for the users, and a running installer, stay. TimeoutStopSec: a Stop
// that arrives while an update is being installed is held until the job ends (the wait for the
// installer alone may take ten minutes), so systemd waits that long, and more, before it kills
// the helper. Restart: a helper
// that fails (ends with an error code or by a signal other than Stop) is started again.
std::string unit_text(const ServiceDefinition& def) {
  return fmt::format(
      "[Unit]\nDescription={}\n\n[Service]\nType=simple\nKillMode=process\nTimeoutStopSec=900\nRestart=on-failure\n"
      "RestartSec=2\nExecStart={} {}\n\n[Install]\n"
      "WantedBy=multi-user.target\n",
      kServiceDisplayName, unit_word(def.executable), kServiceRunArgument);
}

qv::Status systemctl(std::initializer_list<std::string> args) {
  std::vector<std::string> a(args);
  auto rc = run_program("systemctl", a, true);
  if (!rc) return qv::err("systemctl: " + rc.error());
  if (*rc != 0) return qv::err(fmt::format("systemctl {} failed (exit {})", a.front(), *rc));
  return {};
}

// Only root may change what a root service runs.
qv::Status root_only(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return qv::err(path + ": " + qv::last_os_error());
  bool group_writes = (st.st_mode & S_IWGRP) && st.st_gid != 0;
  if (st.st_uid != 0 || group_writes || (st.st_mode & S_IWOTH))
    return qv::err(path + " can be changed by accounts other than root; install the helper where only root can write");
  return {};
}

class SystemdManager final : public ServiceManager {
 public:
  qv::Status open_manager(ServiceAccess access) override {
    if (access == ServiceAccess::Install && ::geteuid() != 0) return qv::err(qv::os_error_text(EACCES));
    return {};
  }
  qv::Result<std::string> running_executable() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return qv::err(qv::last_os_error());
    return std::string(buf, static_cast<std::size_t>(n));
  }
  qv::Status check_protected_location(const std::string& exe) override {
    if (auto st = root_only(exe); !st) return st;
    // Every folder above it too: whoever may write one of them can put another folder, and so
    // another executable, in the place of the one below.
    for (std::filesystem::path dir = std::filesystem::path(exe).parent_path(); !dir.empty();
         dir = dir.parent_path()) {
      if (auto st = root_only(dir.string()); !st) return st;
      if (dir == dir.root_path()) break;
    }
    return {};
  }
  qv::Status open_service(ServiceAccess access) override {
    struct stat st {};
    if (::lstat(unit_path().c_str(), &st) != 0) return qv::err(qv::last_os_error());
    if (access == ServiceAccess::Uninstall && ::geteuid() != 0) return qv::err(qv::os_error_text(EACCES));
    return {};
  }
  qv::Status create_service(const ServiceDefinition& def) override {
    if (auto st = write_unit(def); !st) return st;
    return systemctl({"enable", kUnitName});
  }
  void set_description(std::string_view) override {}  // the unit carries it
  qv::Status start_service() override { return systemctl({"start", kUnitName}); }
  qv::Result<std::string> registered_executable() override {
    auto text = qv::read_file(unit_path());
    if (!text) return qv::err(text.error());
    std::string_view t = *text;
    for (std::size_t pos = 0; pos < t.size();) {
      std::size_t end = t.find('\n', pos);
      std::string_view line = t.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      if (line.starts_with("ExecStart=")) return first_unit_word(line.substr(10));
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    return qv::err("no ExecStart in " + unit_path());
  }
  qv::Status change_config(const ServiceDefinition& def) override { return write_unit(def); }
  std::optional<bool> is_stopped() override {
    auto rc = run_program("systemctl", {"is-active", "--quiet", kUnitName}, true);
    if (!rc) return std::nullopt;
    return *rc != 0;
  }
  void send_stop() override { (void)systemctl({"stop", kUnitName}); }
  qv::Status delete_service() override {
    (void)systemctl({"disable", kUnitName});
    if (::unlink(unit_path().c_str()) != 0) return qv::err(qv::last_os_error());
    (void)systemctl({"daemon-reload"});
    return {};
  }
  void pause(std::chrono::milliseconds how_long) override { std::this_thread::sleep_for(how_long); }
  bool update_in_progress() override { return qv::helper::update_in_progress(); }
  void log(std::string_view message) override { helper_log(message); }

 private:
  qv::Status write_unit(const ServiceDefinition& def) {
    if (auto st = qv::create_dir_all(kUnitDir); !st) return st;
    if (auto st = qv::write_file_replace(unit_path(), unit_text(def)); !st) return st;
    return systemctl({"daemon-reload"});
  }
};

}  // namespace

std::unique_ptr<ServiceManager> system_service_manager() { return std::make_unique<SystemdManager>(); }

}  // namespace qv::helper
