// The managed block of the system's hosts file, as the desktop reads it back and, when the
// helper cannot be reached, writes it itself with the user's consent to elevation.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "helper_client.h"
#include "qv/result.h"

namespace qv::desktop {

// %SystemRoot%\System32\drivers\etc\hosts ("C:\Windows" without a usable SystemRoot), or
// /etc/hosts; looked up at every call.
std::string hosts_path();

// The domains of the first managed block of a hosts text: its "127.0.0.1" lines' names, a
// leading "www." removed, each once, in byte order.
std::vector<std::string> hosts_block_domains(std::string_view text);
// The same for the file at `path`; empty when it is missing, unreadable or not UTF-8.
std::vector<std::string> read_hosts_block_at(const std::string& path);

// What the writer needs of the system.
struct HostsWritePorts {
  std::function<HelperReply(const helper::Request&)> request;
  std::function<std::string()> hosts_path;
  // The folder for the fallback's file of the new text.
  std::function<std::filesystem::path()> temp_dir;
  std::function<Result<int>(const ProgramCall&)> run;
  // The elevated call that copies the new text's file over the hosts file.
  std::function<ProgramCall(const std::filesystem::path& target, const std::string& hosts)> elevated_call;
};
HostsWritePorts system_hosts_write_ports();
// This OS's elevated copy of the new text's file over the hosts file (Windows:
// powershell_hosts_copy_call; Linux: pkexec cp).
ProgramCall elevated_hosts_call(const std::filesystem::path& target, const std::string& hosts);

// The PowerShell commands of the Windows copy: Copy-Item of the file over the hosts file (exit 1
// when it fails), then ipconfig /flushdns, exit 0. Both paths single-quoted.
std::string hosts_copy_script(const std::string& temp_file, const std::string& hosts);
// Those commands run elevated, passed inline as -EncodedCommand (no script file that another
// process of the user could change while the consent prompt is open).
ProgramCall powershell_hosts_copy_call(const std::string& temp_file, const std::string& hosts);

// Through the helper first; its refusal is final. Only when it gives no reply: the new text
// goes to `qorva_hosts.tmp` and is copied over the hosts file elevated.
Status write_hosts_block_with(const HostsWritePorts& ports, const std::vector<std::string>& domains);

}  // namespace qv::desktop
