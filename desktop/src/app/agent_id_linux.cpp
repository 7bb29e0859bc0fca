// Machine values on Linux: /etc/machine-id stands for the machine GUID, the host name for the
// computer name.
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "agent_id.h"
#include "qv/fs.h"
#include "qv/utf.h"

namespace qv::desktop {

std::uint64_t current_pid() { return static_cast<std::uint64_t>(::getpid()); }
std::uint64_t current_thread_number() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

MachineValues read_machine_values() {
  MachineValues v;
  if (auto id = qv::read_file("/etc/machine-id"); id && qv::is_valid_utf8(*id)) {
    std::string s = *id;
    while (!s.empty() && s.back() == '\0') s.pop_back();
    v.machine_guid = s;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && qv::is_valid_utf8(host)) v.computer_name = host;
  return v;
}

}  // namespace qv::desktop
