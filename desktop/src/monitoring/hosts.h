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
  // The folder for the two fallback files.
  std::function<std::filesystem::path()> temp_dir;
  std::function<Result<int>(const ProgramCall&)> run;
  // Windows: a batch file copies the new text over the hosts file and is started elevated
  // through PowerShell. Otherwise the elevated call copies the new text itself.
  bool batch = false;
  std::function<ProgramCall(const std::filesystem::path& target, const std::string& hosts)> elevated_call;
};
HostsWritePorts system_hosts_write_ports();
// This OS's way of elevating the copy: whether a batch file does it, and the elevated call
// for the batch file (or the new text's file) over the hosts file.
bool hosts_copy_by_batch();
ProgramCall elevated_hosts_call(const std::filesystem::path& target, const std::string& hosts);

// The batch file's text: @echo off, copy /Y "<tmp>" "<hosts>", ipconfig /flushdns; CR LF ends.
std::string hosts_apply_batch(const std::string& temp_file, const std::string& hosts);

// Through the helper first; its refusal is final. Only when it gives no reply: the new text
// goes to `qorva_hosts.tmp` and is copied over the hosts file elevated.
Status write_hosts_block_with(const HostsWritePorts& ports, const std::vector<std::string>& domains);

}  // namespace qv::desktop
