/*
 * Runs a hosts update as read, compose, write and flush, in that order, through the functions of a
 * HostsPort, so the same steps serve the system's file or another one a caller supplies; the first
 * step that fails ends the run.
 */
#include "hosts_writer.h"

#include <system_error>

#include "qv/fs.h"
#include "qv/hosts_block.h"

namespace qv::helper {

qv::Result<std::string> read_hosts_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Only a definite "not found" counts as empty; when status fails otherwise, the read below gets
  // to report the error.
  if (std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found)
    return std::string();
  return qv::read_file(path);
}

qv::Status rewrite_hosts_block(const HostsPort& port, const std::vector<std::string>& domains) {
  // A file that exists but cannot be read is left alone: writing a new text would lose its lines.
  auto old_text = port.read(port.path);
  if (!old_text) return qv::err("hosts read: " + old_text.error());
  std::string text = qv::compose_hosts_text(*old_text, qv::normalize_hosts_domain_list(domains));
  if (auto st = port.write(port.path, text); !st) return qv::err("hosts write: " + st.error());
  port.flush_dns();
  return {};
}

HostsPort system_hosts_port() {
  return HostsPort{system_hosts_path(), read_hosts_file, replace_hosts_file, flush_dns_cache};
}

qv::Status rewrite_hosts_block(const std::vector<std::string>& domains) {
  return rewrite_hosts_block(system_hosts_port(), domains);
}

}  // namespace qv::helper
