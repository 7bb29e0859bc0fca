// The helper's own copy of an accepted package: "qorva-update-{helper pid}-{unix ns}.msi" in the
// helper's staging folder, created new, written whole, then held open for reading only (other
// processes may read it but not change or delete it) until the installation ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::helper {

// An owned read handle of a staged file (a HANDLE on Windows, a descriptor on Linux).
class StagedFileHandle {
 public:
  StagedFileHandle() = default;
  explicit StagedFileHandle(std::intptr_t native) : native_(native) {}
  StagedFileHandle(StagedFileHandle&& o) noexcept : native_(o.native_) { o.native_ = kNone; }
  StagedFileHandle& operator=(StagedFileHandle&& o) noexcept;
  StagedFileHandle(const StagedFileHandle&) = delete;
  StagedFileHandle& operator=(const StagedFileHandle&) = delete;
  ~StagedFileHandle() { close(); }
  bool valid() const { return native_ != kNone; }
  std::intptr_t native() const { return native_; }
  void close();
  static constexpr std::intptr_t kNone = -1;

 private:
  std::intptr_t native_ = kNone;
};

// A staged file and the duty to delete it: releasing closes the handle, then deletes the file
// (a failed deletion is ignored). Moving it moves the duty.
class StagedPackage {
 public:
  explicit StagedPackage(std::string file_path) : file_path_(std::move(file_path)) {}
  StagedPackage(StagedPackage&& o) noexcept
      : handle_(std::move(o.handle_)), file_path_(std::move(o.file_path_)),
        folders_(std::move(o.folders_)) {
    o.file_path_.clear();
  }
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage() { release(); }
  void release();
  const std::string& file_path() const { return file_path_; }
  StagedFileHandle& handle() { return handle_; }
  // Keeps the staging folders held (so they cannot be moved or replaced) as long as the file.
  void keep_folders(std::shared_ptr<const void> hold) { folders_ = std::move(hold); }
  // Whether the path still names the file the handle holds, the one that was written and
  // checked; every use of the path (the installer's queries, its log, the installer) asks first.
  // The error is the refusal "stage {path}: …".
  qv::Status confirm_path() const;

 private:
  StagedFileHandle handle_;
  std::string file_path_;
  std::shared_ptr<const void> folders_;  // released after the file is deleted
};

// Where a request's package is staged: the path, and the hold on the checked folders it lies in.
struct StagingPlace {
  std::string path;
  std::shared_ptr<const void> folders;
};

// The staged file name of a helper pid and a Unix time in nanoseconds.
std::string staged_file_name(std::uint32_t helper_pid, std::uint64_t unix_ns);

// The name of the installer's log beside a staged file: its extension replaced by "log".
std::string installer_log_path(std::string_view staged_path);

// Creates the file at `path` (new only, no sharing), writes `bytes` whole, closes it, opens it
// again for reading with read sharing only, and reads it back into `readback`. The error is the
// refusal: "stage {path}: {}", "stage write: {}", "reopen staged package: {}" or
// "read staged package: {}". Once the file exists, `staged` holds it (so a failure later deletes
// it); a file that already bore the name is left alone.
qv::Status stage_package(const std::string& path, std::string_view bytes,
                         std::optional<StagedPackage>& staged, std::string& readback);

// The folder where packages are staged and the installer writes its log, which only the helper's
// account may change (Linux: /var/lib/qorva/staging, mode 0700; Windows: %ProgramData%\Qorva\staging,
// every folder from %ProgramData%\Qorva down checked, see staging_trust.h), made when missing,
// with the hold on its checked folders. The error ("stage {folder}: …") refuses the update.
qv::Result<StagingPlace> staging_folder();
// The staging folder's path alone: nothing is made or checked.
std::string staging_folder_path();
#ifndef _WIN32
// Makes `path` a folder of the helper's own account with mode 0700 (the folders above it made when
// missing); refuses a link or a folder of another account at the path.
qv::Status prepare_private_folder(const std::string& path);
#else
// Creates the installer's log as a new, empty file, never through a link: a name already taken
// (an old log, a link or junction planted there) is refused.
qv::Status create_installer_log(const std::string& path);
#endif
std::uint32_t current_process_id();
std::uint64_t unix_time_ns();

// A path as UTF-8 text and back.
std::string path_text(const std::filesystem::path& path);
std::filesystem::path text_path(std::string_view text);

// Deletes a file; failures are ignored.
void delete_file_quietly(const std::string& path);

}  // namespace qv::helper
