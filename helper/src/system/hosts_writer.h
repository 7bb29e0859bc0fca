// Rewrites the managed block of the system's hosts file for a `write_hosts` request and flushes
// the DNS cache.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

// Normalises `domains` (as the client sent them), rewrites the hosts file with a block built
// from them and flushes the DNS cache. Error: "hosts write: {os error text}" (no flush then).
qv::Status rewrite_hosts_block(const std::vector<std::string>& domains);

// What the rewrite needs of the system; the real one is system_hosts_port().
struct HostsPort {
  std::filesystem::path path;
  // The file's bytes; an absent file is an empty text. An error is an OS error text.
  std::function<qv::Result<std::string>(const std::filesystem::path&)> read;
  // Replaces the whole file with the bytes. An error is an OS error text.
  std::function<qv::Status(const std::filesystem::path&, const std::string&)> write;
  // Asks the system to forget cached DNS answers; its outcome does not matter.
  std::function<void()> flush_dns;
};

HostsPort system_hosts_port();
qv::Status rewrite_hosts_block(const HostsPort& port, const std::vector<std::string>& domains);

// The system's hosts file: %SystemRoot%\System32\drivers\etc\hosts (C:\Windows when SystemRoot
// is unset) or /etc/hosts.
std::filesystem::path system_hosts_path();

// Reads the file; one that does not exist gives an empty text.
qv::Result<std::string> read_hosts_file(const std::filesystem::path& path);
// Writes the bytes to a temporary file in the same folder and replaces the hosts file with it, so
// a failed write never shortens the file; where the file cannot be replaced because it is a mount
// point (or, on Windows, another program holds it open), it is rewritten in place.
qv::Status replace_hosts_file(const std::filesystem::path& path, const std::string& bytes);
// Runs the system's DNS cache flush (ipconfig /flushdns; resolvectl flush-caches where present)
// and waits for it; its outcome is ignored.
void flush_dns_cache();

}  // namespace qv::helper
