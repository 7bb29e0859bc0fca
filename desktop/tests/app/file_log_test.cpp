// The log file: line format, target filter, rotation boundary, append_log and the timestamp.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "app/file_log.h"
#include "qv/fs.h"

namespace fs = std::filesystem;
using qv::desktop::FileLogger;
using qv::log::Level;

namespace {

// Returns a path where nothing exists yet. Leftovers of an earlier run are deleted and the
// directory is not created again, so tests that hand it straight to the logger also check that
// opening makes the folder.
fs::path fresh_dir(const std::string& name) {
  fs::path d = fs::temp_directory_path() / ("qv-file-log-" + name);
  fs::remove_all(d);
  return d;
}

// A file that cannot be read gives a marker text, so a failed comparison tells a missing log from
// an empty one.
std::string slurp(const fs::path& p) {
  auto r = qv::read_file(p);
  return r ? *r : std::string("<missing>");
}

constexpr std::uint64_t kNoon = 1768465800125;  // 2026-01-15T08:30:00.125Z

// A real on-disk logger whose clock stands still, so each expected line can be written out with
// the same timestamp. The constructor uses EXPECT_TRUE because gtest's ASSERT macros return from
// the function, which a constructor does not allow.
struct Logger {
  explicit Logger(const fs::path& dir) : logger(qv::desktop::system_log_file_ops(), [] { return kNoon; }) {
    EXPECT_TRUE(logger.open(dir));
  }
  void line(Level l, std::string_view target, std::string_view msg) { logger.log({l, target, msg}); }
  FileLogger logger;
};

TEST(FileLog, LineFormatAndFilter) {
  fs::path dir = fresh_dir("format");
  {
    // The inner scope destroys the logger before the file is read back.
    Logger lg(dir);
    // Info passes for app_lib and its submodules but not for shell::http, Warn and Error pass for
    // other targets too, and Debug is dropped even for app_lib.
    struct Case {
      Level level;
      const char* target;
      const char* msg;
    } cases[] = {
        {Level::Info, "app_lib::webview_permissions", "[geo] PermissionRequested handler installed"},
        {Level::Info, "app_lib::auto_clockout", "kept"},
        {Level::Debug, "app_lib", "dropped: debug"},
        {Level::Info, "shell::http", "dropped: platform info"},
        {Level::Warn, "shell::http", "platform warn"},
        {Level::Error, "app_libx", "prefix only"},
        {Level::Info, "app_lib", "two\r\nwords"},
    };
    for (const auto& c : cases) lg.line(c.level, c.target, c.msg);
  }
  // Level names are padded to five characters, hence two spaces after INFO and WARN. CR and LF
  // become one space each, so "two\r\nwords" keeps a double space and stays on one line.
  EXPECT_EQ(slurp(dir / "qorva-desktop.log"),
            "2026-01-15T08:30:00.125Z INFO  [app_lib::webview_permissions] [geo] PermissionRequested handler installed\n"
            "2026-01-15T08:30:00.125Z INFO  [app_lib::auto_clockout] kept\n"
            "2026-01-15T08:30:00.125Z WARN  [shell::http] platform warn\n"
            "2026-01-15T08:30:00.125Z ERROR [app_libx] prefix only\n"
            "2026-01-15T08:30:00.125Z INFO  [app_lib] two  words\n");
}

TEST(FileLog, ControlCharactersCannotForgeARecord) {
  fs::path dir = fresh_dir("controls");
  const char* stamp = "2026-01-15T08:30:00.125Z INFO  [app_lib] ";
  // CR and LF turn into spaces, while the other control characters and the Unicode line breaks
  // become visible escapes. The first literal is split because a hex escape would swallow the
  // digits after it. The one with a NUL passes its length, 16, because a plain C string would end
  // there.
  struct Case {
    std::string message, written;
  } cases[] = {
      {"a\x0B" "2026-01-15T08:30:01.000Z ERROR [app_lib] forged", "a\\x0B2026-01-15T08:30:01.000Z ERROR [app_lib] forged"},
      {"ff\f fs\x1C gs\x1D rs\x1E", "ff\\x0C fs\\x1C gs\\x1D rs\\x1E"},
      {"nel\xC2\x85 ls\xE2\x80\xA8 ps\xE2\x80\xA9", "nel\\u0085 ls\\u2028 ps\\u2029"},
      {std::string("esc\x1B[2K nul\0 bs\b", 16), "esc\\x1B[2K nul\\x00 bs\\x08"},
      {"cr\rlf\n", "cr lf "},
  };
  std::string want;
  {
    Logger lg(dir);
    for (const auto& c : cases) {
      lg.line(Level::Info, "app_lib", c.message);
      want += stamp + c.written + "\n";
    }
  }
  EXPECT_EQ(slurp(dir / "qorva-desktop.log"), want);
}

// A line is as long as the message makes it: 24 + 1 + 5 + 1 + "[app_lib]" + 1 + message + "\n".
std::string message_for_line(std::size_t line_len) { return std::string(line_len - 42, 'x'); }

TEST(FileLog, RotatesOnlyWhenALineWouldPassTheLimit) {
  // With 5,242,000 bytes present, a line of 880 lands exactly on the limit and stays, and one of
  // 881 goes a byte past it and rotates. The line length includes the newline.
  struct Case {
    std::uint64_t existing;
    std::size_t line;
    bool rotates;
  } cases[] = {
      {5'242'000, 880, false},  // exactly 5,242,880 bytes
      {5'242'000, 881, true},
      {0, 6'000'000, false},  // an empty file takes any line
  };
  for (const auto& c : cases) {
    fs::path dir = fresh_dir("rotate");
    fs::create_directories(dir);
    {
      // Each temporary stream is closed at the end of its statement, so both files are complete
      // before the logger opens. Binary mode keeps the byte counts exact on Windows.
      std::ofstream(dir / "qorva-desktop.log", std::ios::binary) << std::string(c.existing, 'a');
      std::ofstream(dir / "qorva-desktop.log.1", std::ios::binary) << "old generation";
    }
    Logger lg(dir);
    lg.line(Level::Info, "app_lib", message_for_line(c.line));
    // The logger is still open here, so the size is right only if log() has handed the whole line
    // to the file system by the time it returns.
    auto size_now = fs::file_size(dir / "qorva-desktop.log");
    if (c.rotates) {
      EXPECT_EQ(size_now, c.line);
      // The previous .1 file is replaced, not kept: its size is now that of the log just rotated
      // out.
      EXPECT_EQ(fs::file_size(dir / "qorva-desktop.log.1"), c.existing);
    } else {
      EXPECT_EQ(size_now, c.existing + c.line) << c.existing << "+" << c.line;
      EXPECT_EQ(slurp(dir / "qorva-desktop.log.1"), "old generation");
    }
    // Without rotation this holds only if counting starts from the length found at opening, for
    // example 5,242,000 + 880.
    EXPECT_EQ(lg.logger.counted_size(), size_now);
  }
}

TEST(FileLog, OversizedFirstLineThenRotation) {
  fs::path dir = fresh_dir("oversized");
  Logger lg(dir);
  // The first line alone exceeds the limit but is accepted because the file is empty. The short
  // second line then pushes it out whole into .1.
  lg.line(Level::Info, "app_lib", message_for_line(5'300'000));
  lg.line(Level::Info, "app_lib", "next");
  EXPECT_EQ(fs::file_size(dir / "qorva-desktop.log.1"), 5'300'000u);
  EXPECT_EQ(slurp(dir / "qorva-desktop.log"), "2026-01-15T08:30:00.125Z INFO  [app_lib] next\n");
}

// File operations in memory, with a rename that can be made to fail.
class MemoryOps final : public qv::desktop::LogFileOps {
 public:
  // Contents by bare file name; directories are ignored.
  std::map<std::string, std::string> files;
  std::map<Handle, std::string> open_files;
  bool rename_fails = false;
  Handle next = 1;
  qv::Status create_dirs(const fs::path&) override { return {}; }
  qv::Result<Handle> open_append(const fs::path& f) override {
    // Indexing creates an empty entry for a new file and leaves existing content alone, as opening
    // for append does.
    files[f.filename().string()];
    open_files[next] = f.filename().string();
    return next++;
  }
  std::optional<std::uint64_t> length(Handle h) override { return files[open_files[h]].size(); }
  std::optional<std::size_t> write(Handle h, const char* d, std::size_t n, bool&) override {
    files[open_files[h]].append(d, n);
    return n;
  }
  void close(Handle h) override { open_files.erase(h); }
  bool remove(const fs::path& f) override { return files.erase(f.filename().string()) > 0; }
  // The source must exist and the target name must be free, because insert does not overwrite an
  // existing key. Open handles follow the file to its new name.
  bool rename(const fs::path& a, const fs::path& b) override {
    if (rename_fails) return false;
    auto node = files.extract(a.filename().string());
    node.key() = b.filename().string();
    files.insert(std::move(node));
    for (auto& [h, name] : open_files)
      if (name == a.filename().string()) name = b.filename().string();
    return true;
  }
};

TEST(FileLog, FailedRenameKeepsAppendingToTheSameFileCountedAfresh) {
  MemoryOps ops;
  // Ten bytes below the limit, so the 47-byte line (42 of framing plus "after") calls for a
  // rotation, which the failing rename then prevents.
  ops.files["qorva-desktop.log"] = std::string(5'242'870, 'a');
  ops.rename_fails = true;
  FileLogger logger(ops, [] { return kNoon; });
  ASSERT_TRUE(logger.open(fs::path("logs")));
  logger.log({Level::Info, "app_lib", "after"});
  EXPECT_EQ(ops.files.count("qorva-desktop.log.1"), 0u);
  EXPECT_EQ(ops.files["qorva-desktop.log"].size(), 5'242'870u + 47u);
  // The count restarts at zero before the line is added, so it holds 47 although the file has
  // 5,242,917 bytes.
  EXPECT_EQ(logger.counted_size(), 47u);
}

TEST(FileLog, NoDirectoryMeansNoFileAndNoMessage) {
  FileLogger logger(qv::desktop::system_log_file_ops(), [] { return kNoon; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(logger.open(std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  logger.log({Level::Error, "app_lib", "dropped"});
  EXPECT_EQ(logger.counted_size(), std::nullopt);
}

TEST(FileLog, UncreatableDirectoryPrintsOneMessage) {
  fs::path blocker = fresh_dir("blocker");
  fs::create_directories(blocker.parent_path());
  // A regular file at this path makes it impossible to create a folder beneath it.
  std::ofstream(blocker) << "a file, not a folder";
  FileLogger logger(qv::desktop::system_log_file_ops(), [] { return kNoon; });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(logger.open(blocker / "logs"));
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start of the message and the "(os error " marker are compared, since the system's own
  // wording and number differ by platform.
  EXPECT_EQ(err.rfind("[file_log] cannot open log file in " + (blocker / "logs").string() + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("(os error "), std::string::npos) << err;
  fs::remove(blocker);
}

TEST(FormatIsoUtc, Table) {
  // Times before 1970 must round down: -1 ms is 999 ms into the previous second, not a negative
  // fraction. Years past 9999 take a fifth digit.
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1768465800125, "2026-01-15T08:30:00.125Z"},
      {253402300800000, "10000-01-01T00:00:00.000Z"},
      {-62135596800000, "0001-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::desktop::format_iso_utc(c.ms), c.text) << c.ms;
}

// The facade, the process-wide logger and the renderer's lines, through the real file.
TEST(AppendLog, LevelMappingAndCut) {
  // The logger is shared by the whole process, so state left by other tests is cleared before the
  // file is attached.
  qv::log::reset_for_tests();
  fs::path dir = fresh_dir("append");
  qv::desktop::init_file_log(dir);
  ASSERT_EQ(qv::log::max_level(), Level::Info);

  std::string long_msg;
  // 2001 characters but 3001 bytes. The cut at 2000 characters drops just the final "a"; a cut at
  // 2000 bytes would give a much shorter text.
  for (int i = 0; i < 2001; ++i) long_msg += (i % 2 ? "\xc3\xa9" : "a");  // é counts as one
  // Level names are trimmed and matched in either case; "fatal" and the empty name fall back to
  // Info.
  struct Case {
    const char* level;
    std::string msg;
  } cases[] = {
      {"  WARNING ", "[renderer] warned"}, {"fatal", "[renderer] fatal is info"},
      {"debug", "[renderer] dropped"},     {"trace", "[renderer] dropped"},
      {"ERROR", "[renderer] failed"},      {"", long_msg},
  };
  for (const auto& c : cases) qv::desktop::append_log(c.level, c.msg);

  std::string text = slurp(dir / "qorva-desktop.log");
  std::vector<std::string> lines;
  // 25 is the 24-character timestamp plus its space; this logger runs on the real clock, so that
  // part cannot be compared.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at + 25, nl - at - 25));  // drop the timestamp
  // Six calls less debug and trace leave four. The assertion stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_EQ(lines[0], "WARN  [app_lib::renderer] [renderer] warned");
  EXPECT_EQ(lines[1], "INFO  [app_lib::renderer] [renderer] fatal is info");
  EXPECT_EQ(lines[2], "ERROR [app_lib::renderer] [renderer] failed");
  std::string expect_cut;
  for (int i = 0; i < 2000; ++i) expect_cut += (i % 2 ? "\xc3\xa9" : "a");
  EXPECT_EQ(lines[3], "INFO  [app_lib::renderer] " + expect_cut);
}

// The bound is 2020-01-01T00:00:00Z in milliseconds, so a clock that returned seconds would fail.
TEST(NowUnixMs, IsAfter2020) { EXPECT_GT(qv::desktop::now_unix_ms(), 1577836800000u); }

}  // namespace
