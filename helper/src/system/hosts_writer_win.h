// The Windows hosts writer's renames: ReplaceFileW and MoveFileExW can fail half-way, with the
// hosts file renamed away, so they go through a port and every answer of theirs can be tried.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::helper {

struct HostsReplacePort {
  // ReplaceFileW(replaced, replacement, backup) keeping the replaced file's security and
  // attributes: 0, or the error code it answered.
  std::function<unsigned long(const std::wstring& replaced, const std::wstring& replacement, const std::wstring& backup)>
      replace_file;
  // MoveFileExW(from, to) written through, over an existing `to` when `replace_existing`: 0, or
  // the error code.
  std::function<unsigned long(const std::wstring& from, const std::wstring& to, bool replace_existing)> move_file;
  // Writes `bytes` over the file at `path` from its start and cuts it to their length (the
  // hosts file while another program holds it open): 0, or the error code.
  std::function<unsigned long(const std::wstring& path, const std::string& bytes)> write_in_place;
  // A line for the helper's log.
  std::function<void(std::string_view)> log;
};

HostsReplacePort system_hosts_replace_port();

// replace_hosts_file through `port`. When ReplaceFileW has moved the hosts file away and could
// not put the new one in its place, the new file is moved there (the old one is brought back
// instead after ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, when it can be); when neither can be done, the
// error says where both texts are kept and the log has a line for it. When the hosts file cannot
// be replaced while another program holds it open, the new text is written over it in place,
// with the old text kept in a file beside it until the new one is whole, and written back when
// the new one could not be.
qv::Status replace_hosts_file(const std::filesystem::path& path, const std::string& bytes,
                              const HostsReplacePort& port);

}  // namespace qv::helper
