#include "file_log.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "qv/unicode.h"
#include "qv/utf.h"

namespace qv::desktop {

namespace {
constexpr const char* kFileName = "qorva-desktop.log";
constexpr const char* kPreviousName = "qorva-desktop.log.1";

const char* level_name(qv::log::Level level) {
  switch (level) {
    case qv::log::Level::Error: return "ERROR";
    case qv::log::Level::Warn: return "WARN";
    case qv::log::Level::Info: return "INFO";
    case qv::log::Level::Debug: return "DEBUG";
    case qv::log::Level::Trace: return "TRACE";
    default: return "";
  }
}

// Division and remainder rounding toward negative infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
std::int64_t floor_mod(std::int64_t a, std::int64_t b) { return a - floor_div(a, b) * b; }
}  // namespace

std::string format_iso_utc(std::int64_t ms) {
  std::int64_t millis = floor_mod(ms, 1000);
  std::int64_t secs = floor_div(ms, 1000);
  std::int64_t days = floor_div(secs, 86400);
  std::int64_t sod = floor_mod(secs, 86400);
  std::int64_t hour = sod / 3600, minute = (sod % 3600) / 60, second = sod % 60;

  // Civil date from the day count (proleptic Gregorian, March-based years).
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;

  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, hour, minute,
                     second, millis);
}

std::uint64_t now_unix_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return static_cast<std::uint64_t>(ns / 1'000'000'000) * 1000 +
         static_cast<std::uint64_t>(ns % 1'000'000'000) / 1'000'000;
}

FileLogger::FileLogger(LogFileOps& ops, std::function<std::uint64_t()> clock)
    : ops_(ops), clock_(std::move(clock)) {}

FileLogger::~FileLogger() {
  std::lock_guard lock(mu_);
  if (state_) ops_.close(state_->file);
}

bool FileLogger::open(const std::optional<std::filesystem::path>& dir) {
  if (!dir) return false;
  auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "[file_log] cannot open log file in %s: %s\n", dir->string().c_str(),
                 why.c_str());
    return false;
  };
  if (auto made = ops_.create_dirs(*dir); !made) return fail(made.error());
  auto file = ops_.open_append(*dir / kFileName);
  if (!file) return fail(file.error());
  std::uint64_t size = ops_.length(*file).value_or(0);
  std::lock_guard lock(mu_);
  if (state_) ops_.close(state_->file);
  state_ = State{*dir, *file, size};
  return true;
}

bool FileLogger::enabled(qv::log::Level level, std::string_view target) const {
  bool own = target.substr(0, 7) == "app_lib";
  int limit = static_cast<int>(own ? qv::log::Level::Info : qv::log::Level::Warn);
  int l = static_cast<int>(level);
  return l >= static_cast<int>(qv::log::Level::Error) && l <= limit;
}

void FileLogger::log(const qv::log::Record& record) {
  if (!enabled(record.level, record.target)) return;
  std::uint64_t now = clock_();
  std::string line = fmt::format("{} {:<5} [{}] {}\n", format_iso_utc(static_cast<std::int64_t>(now)),
                                 level_name(record.level), record.target,
                                 qv::log::one_line(record.message));

  std::lock_guard lock(mu_);
  if (!state_) return;
  if (state_->size > 0 && state_->size + line.size() > kLogRotateBytes) rotate_locked();
  std::size_t done = 0;
  while (done < line.size()) {
    bool interrupted = false;
    auto n = ops_.write(state_->file, line.data() + done, line.size() - done, interrupted);
    if (!n && interrupted) continue;
    if (!n || *n == 0) return;  // the rest of the line is lost; the count stays
    done += *n;
  }
  state_->size += line.size();
}

void FileLogger::rotate_locked() {
  ops_.remove(state_->dir / kPreviousName);
  ops_.rename(state_->dir / kFileName, state_->dir / kPreviousName);
  auto fresh = ops_.open_append(state_->dir / kFileName);
  if (!fresh) return;  // keep writing through the old handle; retry at the next line
  ops_.close(state_->file);
  state_->file = *fresh;
  state_->size = 0;
}

void FileLogger::flush() { std::lock_guard lock(mu_); }

std::optional<std::uint64_t> FileLogger::counted_size() const {
  std::lock_guard lock(mu_);
  if (!state_) return std::nullopt;
  return state_->size;
}

void init_file_log(const std::optional<std::filesystem::path>& dir) {
  // Lives until the process ends; records may arrive from any thread until then.
  static FileLogger* logger = new FileLogger(system_log_file_ops(), now_unix_ms);
  logger->open(dir);
  if (qv::log::set_backend(logger)) qv::log::set_max_level(qv::log::Level::Info);
}

void append_log(std::string_view level, std::string_view message) {
  std::string l = qv::ascii_lower(qv::trim_white_space(level));
  qv::log::Level lvl = qv::log::Level::Info;
  if (l == "error") lvl = qv::log::Level::Error;
  else if (l == "warn" || l == "warning") lvl = qv::log::Level::Warn;
  else if (l == "debug") lvl = qv::log::Level::Debug;
  else if (l == "trace") lvl = qv::log::Level::Trace;
  qv::log::write(lvl, "app_lib::renderer", qv::take_scalars(message, kAppendLogMaxChars));
}

}  // namespace qv::desktop
