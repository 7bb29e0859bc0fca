// The log file of qorva-desktop: `qorva-desktop.log` in the application's log folder, one line
// per record, rotated to `qorva-desktop.log.1` at 5 MiB. The back end of the logging facade.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qv/log.h"
#include "qv/result.h"

namespace qv::desktop {

inline constexpr std::uint64_t kLogRotateBytes = 5'242'880;
inline constexpr std::size_t kAppendLogMaxChars = 2000;

// The file operations the logger needs; one back end per OS, fakes in tests.
class LogFileOps {
 public:
  using Handle = std::intptr_t;
  virtual ~LogFileOps() = default;
  virtual Status create_dirs(const std::filesystem::path& dir) = 0;
  // Opens for appending, creating it; other handles may read, write, delete and rename it.
  virtual Result<Handle> open_append(const std::filesystem::path& file) = 0;
  virtual std::optional<std::uint64_t> length(Handle h) = 0;
  // Bytes accepted (0 counts as a failure), or nullopt on an error; `interrupted` is set when
  // the system reports the write as interrupted (it is then retried).
  virtual std::optional<std::size_t> write(Handle h, const char* data, std::size_t size,
                                           bool& interrupted) = 0;
  virtual void close(Handle h) = 0;
  virtual bool remove(const std::filesystem::path& file) = 0;
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
};

LogFileOps& system_log_file_ops();

class FileLogger final : public qv::log::Backend {
 public:
  explicit FileLogger(LogFileOps& ops, std::function<std::uint64_t()> clock);
  ~FileLogger() override;

  // Opens `dir`/qorva-desktop.log; on failure prints the one standard-error message and keeps
  // no file. Returns whether a file is open.
  bool open(const std::optional<std::filesystem::path>& dir);

  bool enabled(qv::log::Level level, std::string_view target) const override;  // log_enabled
  void log(const qv::log::Record& record) override;                             // log_record
  void flush() override;                                                        // log_flush

  // For tests: bytes counted in the current file, or nullopt without a file.
  std::optional<std::uint64_t> counted_size() const;

 private:
  void rotate_locked();

  LogFileOps& ops_;
  std::function<std::uint64_t()> clock_;
  mutable std::mutex mu_;  // the logger lock: always the innermost lock of the program
  struct State {
    std::filesystem::path dir;
    LogFileOps::Handle file;
    std::uint64_t size;
  };
  std::optional<State> state_;
};

// Opens the log file (nothing when `dir` is absent) and registers the process-wide FileLogger
// with the facade, at maximum level Info.
void init_file_log(const std::optional<std::filesystem::path>& dir);

// The body of the `append_log` command: the web interface's line under `app_lib::renderer`.
void append_log(std::string_view level, std::string_view message);

std::string format_iso_utc(std::int64_t ms);
std::uint64_t now_unix_ms();

}  // namespace qv::desktop
