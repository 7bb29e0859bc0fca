#include "requests.h"

#include <array>

#include <fmt/format.h>

#include "qv/unicode.h"
#include "system/hosts_writer.h"
#include "system/process_lookup.h"

namespace qv::helper {

namespace {

#ifdef _WIN32
constexpr std::array<std::string_view, 42> kProtected = {
    // the helper and the product's programs
    "qorva-helper", "qorva hr", "qorvahr",
    // Windows
    "system", "smss", "csrss", "wininit", "winlogon", "services", "lsass", "lsm", "svchost", "dwm",
    "explorer", "fontdrvhost", "sihost", "wininet",
    // security software agents
    "msmpeng", "msmpsvc", "windefend", "securityhealthservice", "smartscreen", "mssense", "sense",
    "csagent", "csfalconservice", "csfalconcontainer", "sentinelagent", "sentinelservicehost", "cb",
    "cbcomms", "repmgr", "sophoshealth", "savservice", "mcshield", "masvc", "ccsvchst", "avp",
    "ekrn", "mbamservice", "elastic-endpoint", "xagt"};
#else
constexpr std::array<std::string_view, 21> kProtected = {
    // the helper and the product's programs
    "qorva-helper", "qorva hr", "qorvahr",
    // init and the service manager
    "init", "systemd",
    // display servers (a Wayland compositor is the display server of its session)
    "xorg", "xwayland", "xvfb", "gnome-shell", "kwin_wayland",
    // session and login managers, remote logins
    "systemd-logind", "gdm", "gdm3", "gdm-session-worker", "lightdm", "sddm", "login", "sshd",
    // the system message bus
    "dbus-daemon", "dbus-broker", "dbus-broker-launch"};
#endif

}  // namespace

std::span<const std::string_view> protected_process_names() { return kProtected; }

bool is_protected_image(std::string_view image_name) {
  std::string key = to_lower_full(trim_white_space(image_name));
  if (key.ends_with(".exe")) key.resize(key.size() - 4);
  for (std::string_view entry : kProtected)
    if (key == entry) return true;
  return false;
}

std::optional<std::string> image_name_from_tasklist(std::string_view output) {
  while (!output.empty()) {
    std::size_t lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    output = lf == std::string_view::npos ? std::string_view{} : output.substr(lf + 1);
    if (line.find(',') == std::string_view::npos) continue;

    std::size_t q1 = line.find('"');
    if (q1 == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(q1 + 1);
    std::size_t q2 = name.find('"');
    if (q2 != std::string_view::npos) name = name.substr(0, q2);
    if (name.empty()) return std::nullopt;
    return std::string(name);
  }
  return std::nullopt;
}

qv::Status requester_is_app(ClientProcess& requester, const RequestPort& port) {
  std::optional<std::string> exe = requester.image_path();
  if (!exe || exe->empty()) return err("cannot identify the requesting process");
  const char* refusal = "refused: the request did not come from the desktop app";
  std::optional<std::string> own = port.own_image_path();
  if (!own) return err(refusal);
  std::optional<std::string_view> folder = folder_of(*own);
  if (!folder) return err(refusal);
  if (!same_path(*exe, join_path(*folder, kAppExeName))) return err(refusal);
  return {};
}

qv::Status kill_process(std::uint64_t pid, ClientProcess& requester, const RequestPort& port) {
  if (pid == 0) return err("invalid pid");
  std::unique_ptr<KillTarget> target = port.open_target(pid);
  if (!target) return port.terminate_missing(pid);
  ImageLookup found = target->image_name();
  switch (found.outcome) {
    case ImageLookup::Outcome::Named:
      if (is_protected_image(found.text))
        return err(fmt::format("refusing to terminate protected process '{}'", found.text));
      break;
    case ImageLookup::Outcome::NoProcess:
      return port.terminate_missing(pid);
    case ImageLookup::Outcome::Unavailable:
      // Without the name the protected list cannot be consulted: nothing is terminated.
      return err(fmt::format("refusing to terminate process {}: its image name cannot be read ({})",
                             pid, found.text));
  }
  // Only processes of the requester's own session: the sender check names the program, and any
  // code of the user can speak through it.
  std::optional<std::uint64_t> mine = requester.session();
  std::optional<std::uint64_t> theirs = target->session();
  if (!mine || !theirs || *mine != *theirs)
    return err(fmt::format("refusing to terminate process {}: it belongs to another session", pid));
  return target->terminate_tree();
}

Response handle_request(const Request& request, ClientProcess& requester, const RequestPort& port) {
  auto reply = [](const qv::Status& s) {
    return s.ok() ? Response::success() : Response::failure(s.error());
  };
  if (request.get<Request::Ping>()) return Response::success();
  if (request.get<Request::InstallUpdate>())
    return Response::failure("install_update is not supported here");

  if (qv::Status sender = requester_is_app(requester, port); !sender.ok()) return reply(sender);
  if (const auto* k = request.get<Request::Kill>()) return reply(kill_process(k->pid, requester, port));
  const auto& w = std::get<Request::WriteHosts>(request.body);
  return reply(port.rewrite_hosts(w.domains));
}

RequestPort system_request_port() {
  RequestPort port;
  port.own_image_path = own_image_path;
  port.open_target = open_kill_target;
  port.terminate_missing = terminate_missing_process;
  port.rewrite_hosts = [](const std::vector<std::string>& domains) {
    return rewrite_hosts_block(domains);
  };
  return port;
}

Response handle_request(const Request& request, ClientProcess& requester) {
  static const RequestPort port = system_request_port();
  return handle_request(request, requester, port);
}

}  // namespace qv::helper
