// Folders the helper writes into as its own account (its log's folder, the staging folder of
// update packages) are trusted only when no other account could have put anything there or could
// change them: each folder of the chain, from the helper's own folder down, is checked before
// anything is written, and held open while it is used, so that it cannot be moved or swapped for
// another in between. A folder that fails is never used; the helper moves it aside and makes a
// new one for the next time, or, when that is not possible, says so once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::helper {

// What the checks see of a folder.
struct FolderFacts {
  bool is_folder = false;
  bool reparse_point = false;        // a junction, a symbolic link or another reparse point
  bool trusted_owner = false;        // LocalSystem, the Administrators (or the helper's account)
  bool others_may_change = true;     // another account may write, delete or change permissions
};

// A folder opened by its own name (never through a link there), held as long as `hold` lives.
struct OpenedFolder {
  std::shared_ptr<const void> hold;
  FolderFacts facts;
};

// The security a folder of the chain gets when the helper makes it.
enum class FolderKind {
  Shared,   // the helper's folder: SYSTEM and the Administrators change it, users may read it
  Private,  // SYSTEM and the Administrators alone
};

struct FolderStep {
  std::string path;
  FolderKind kind;
};

// What the checks need of the system; the real one is system_folder_port() (Windows).
struct FolderPort {
  // Opens the folder at the path itself; none when nothing is there. The error is the OS's text.
  std::function<qv::Result<std::optional<OpenedFolder>>(const std::string& path)> open;
  // Makes a new folder at the path with the helper's security of that kind; fails when the name
  // is taken by then.
  std::function<qv::Status(const std::string& path, FolderKind kind)> create;
  // Moves what is at the path (the folder or the link itself) to a new name beside it; the result
  // is that name.
  std::function<qv::Result<std::string>(const std::string& path)> move_aside;
  std::function<void(std::string_view)> log;
};

// The folders already said to be beyond repair, so each is said once in the life of the process.
class FolderNotices {
 public:
  // Whether this is the first time for the path.
  bool first(const std::string& path);
  bool said(const std::string& path);

 private:
  std::mutex m_;
  std::set<std::string> said_;
};

// Why the folder's facts make it unusable; none when it is to be trusted.
std::optional<std::string_view> folder_fault(const FolderFacts& facts);

// Checks the chain in order (each missing folder is made with its security, then checked like
// the others) and holds every folder of it. The error names the first folder that fails and
// why ("{path}: owned by another account"); that folder is then moved aside and made anew, for
// the next time, when it can be, which is logged; when it cannot be, that is logged once.
qv::Result<std::shared_ptr<const void>> secure_folder_chain(const std::vector<FolderStep>& chain,
                                                            const FolderPort& port,
                                                            FolderNotices& notices);

// The process's own notices.
FolderNotices& folder_notices();

#ifdef _WIN32
// Windows: folders opened without delete sharing and with FILE_FLAG_OPEN_REPARSE_POINT, their
// owner and access list read from the open handle, made with the helper's SDDL, moved aside with
// MoveFileEx; its log lines go to `log`.
FolderPort system_folder_port(std::function<void(std::string_view)> log);
// Whether an entry of the access list (an ACL; none: no list, which allows everything) lets an
// account other than the trusted ones change the folder or what it will hold: inherit-only
// entries count, since they are what new files and folders get.
bool acl_lets_others_change(void* dacl);
// The rights an allow entry must not grant to accounts other than LocalSystem, the
// Administrators, TrustedInstaller, the helper's own account and CREATOR OWNER: writing, adding
// files or folders, deleting, changing attributes, permissions or owner.
inline constexpr unsigned long kFolderChangeRights = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 |
                                                     0x00010000 | 0x00040000 | 0x00080000 |
                                                     0x02000000 | 0x10000000 | 0x40000000;
#endif

}  // namespace qv::helper
