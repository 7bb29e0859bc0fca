// The helper's own copy of an accepted package: "qorva-update-{helper pid}-{unix ns}.msi" in the
// helper's staging folder, created new, written whole, then held open for reading only (other
// processes may read it but not change or delete it) until the installation ends.
#pragma once

#include <cstdint>
#include <filesystem>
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
      : handle_(std::move(o.handle_)), file_path_(std::move(o.file_path_)) {
    o.file_path_.clear();
  }
  StagedPackage& operator=(StagedPackage&&) = delete;
  ~StagedPackage() { release(); }
  void release();
  const std::string& file_path() const { return file_path_; }
  StagedFileHandle& handle() { return handle_; }

 private:
  StagedFileHandle handle_;
  std::string file_path_;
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
// account may write (Linux: /var/lib/qorva/staging, mode 0700; Windows: %ProgramData%\Qorva\staging,
// open to SYSTEM and the Administrators alone; made when missing), the helper's process id and the
// system time in nanoseconds since 1970 (0 before it).
std::string staging_folder();
#ifndef _WIN32
// Makes `path` a folder of the helper's own account with mode 0700 (the folders above it made when
// missing); refuses a link or a folder of another account at the path.
qv::Status prepare_private_folder(const std::string& path);
#else
// Makes `path`, when missing, a folder that only SYSTEM and the Administrators may read or change
// (the folders above it made when missing); refuses a reparse point, a file, or a folder of
// another account at the path.
qv::Status prepare_private_folder(const std::string& path);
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
