// Replacing the hosts file on Windows: while another program holds it open, and for every answer
// of ReplaceFileW, with the files moved as Windows leaves them for that answer; and the writer's
// own fallbacks failing (an in-place write cut off part-way, a rename refused).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <functional>
#include <vector>

#include "qv/os_error.h"
#include "support/core_fixture.h"
#include "system/hosts_writer.h"
#include "system/hosts_writer_win.h"

namespace {

using namespace qv::helper;
using qv::helper::testing::slurp;
using WinHostsFile = qv::helper::testing::FixtureFolder;

TEST_F(WinHostsFile, HeldOpenWithoutDeleteSharingIsRewrittenInPlace) {
  auto hosts = root / L"hosts";
  std::ofstream(hosts, std::ios::binary) << "127.0.0.1 localhost\n# a long comment line that the new text is shorter than\n";
  HANDLE holder = CreateFileW(hosts.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  auto st = replace_hosts_file(hosts, "new\n");
  CloseHandle(holder);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(slurp(hosts), "new\n");
  // No temporary of ours is left (Wine's ReplaceFileW leaves one of its own, named like "rffb2b.tmp").
  for (auto& e : std::filesystem::directory_iterator(root))
    EXPECT_NE(e.path().filename().wstring().rfind(L"hosts.", 0), 0u) << e.path().filename().string();
}

// What ReplaceFileW has done to the files when it answers.
enum class Moved {
  Nothing,    // both files kept their names
  OldAway,    // the old file renamed to the backup name, the new one left under its own
  Replaced,   // the old file renamed to the backup name, the new one to the hosts file's
};

// Which of the writer's own renames fail (with ERROR_ACCESS_DENIED).
enum class Refused { None, Old, New, Both };

struct ReplaceCase {
  const char* name;
  unsigned long answer;
  Moved moved;
  Refused refused;
  bool had_file;
  bool ends_new;  // the hosts file ends with the new text; otherwise with the old one
  bool ok;
};

// ReplaceFileW answering as its case says, after moving the real files the way Windows does;
// MoveFileExW real unless its case refuses it.
class FakeReplace {
 public:
  FakeReplace(const ReplaceCase& c, std::filesystem::path dir) : c_(c), dir_(std::move(dir)) {}

  HostsReplacePort port() {
    HostsReplacePort p;
    p.replace_file = [this](const std::wstring& replaced, const std::wstring& replacement,
                            const std::wstring& backup) -> unsigned long {
      // Without a backup name, Windows renames the old file to a name of its own.
      std::wstring away = backup.empty() ? (dir_ / L"windows-own.tmp").wstring() : backup;
      if (c_.moved != Moved::Nothing) EXPECT_TRUE(MoveFileW(replaced.c_str(), away.c_str()));
      if (c_.moved == Moved::Replaced) {
        EXPECT_TRUE(MoveFileW(replacement.c_str(), replaced.c_str()));
        if (backup.empty()) DeleteFileW(away.c_str());
      }
      backup_ = backup;
      return c_.answer;
    };
    p.move_file = [this](const std::wstring& from, const std::wstring& to, bool replace_existing) -> unsigned long {
      bool old = from == backup_;
      if (c_.refused == Refused::Both || (old && c_.refused == Refused::Old) || (!old && c_.refused == Refused::New))
        return ERROR_ACCESS_DENIED;
      DWORD flags = MOVEFILE_WRITE_THROUGH | (replace_existing ? MOVEFILE_REPLACE_EXISTING : 0);
      return MoveFileExW(from.c_str(), to.c_str(), flags) ? ERROR_SUCCESS : GetLastError();
    };
    p.write_in_place = [this](const std::wstring& path, const std::string& bytes) -> unsigned long {
      return write_in_place(path, bytes);
    };
    p.log = [this](std::string_view m) { log.emplace_back(m); };
    return p;
  }

  std::vector<std::string> log;
  // The in-place write: the system's unless a case replaces it.
  std::function<unsigned long(const std::wstring&, const std::string&)> write_in_place =
      system_hosts_replace_port().write_in_place;

 private:
  const ReplaceCase& c_;
  std::filesystem::path dir_;
  std::wstring backup_;
};

std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

const std::string kOld = "127.0.0.1 localhost\n# the machine's own line\n", kNew = "127.0.0.1 localhost\n# new\n";

TEST_F(WinHostsFile, EveryAnswerOfReplaceFileLeavesAWholeHostsFile) {
  const ReplaceCase cases[] = {
      {"replaced", ERROR_SUCCESS, Moved::Replaced, Refused::None, true, true, true},
      {"no hosts file yet", ERROR_FILE_NOT_FOUND, Moved::Nothing, Refused::None, false, true, true},
      {"held open without delete sharing", ERROR_SHARING_VIOLATION, Moved::Nothing, Refused::None, true, true, true},
      {"old file cannot be removed", ERROR_UNABLE_TO_REMOVE_REPLACED, Moved::Nothing, Refused::None, true, true, true},
      {"new file not renamed, old one moved away", ERROR_UNABLE_TO_MOVE_REPLACEMENT, Moved::OldAway, Refused::None,
       true, true, true},
      {"new file not renamed, old one moved away, new one refused again", ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       Moved::OldAway, Refused::New, true, false, false},
      {"new file not renamed, both in their places", ERROR_UNABLE_TO_MOVE_REPLACEMENT, Moved::Nothing, Refused::None,
       true, true, true},
      {"new file not moved, old one moved away", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, Moved::OldAway, Refused::None,
       true, false, false},
      {"new file not moved, old one moved away for good", ERROR_UNABLE_TO_MOVE_REPLACEMENT_2, Moved::OldAway,
       Refused::Old, true, true, true},
      {"access denied", ERROR_ACCESS_DENIED, Moved::Nothing, Refused::None, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    auto hosts = root / L"hosts";
    if (c.had_file) std::ofstream(hosts, std::ios::binary) << kOld;
    FakeReplace fake(c, root);
    auto st = replace_hosts_file(hosts, kNew, fake.port());
    EXPECT_EQ(slurp(hosts), c.ends_new ? kNew : kOld);
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), qv::os_error_text(static_cast<int>(c.answer)));
    }
    // Nothing of ours is left beside it.
    EXPECT_EQ(listing(root), std::vector<std::string>{"hosts"});
    EXPECT_TRUE(fake.log.empty());
  }
}

TEST_F(WinHostsFile, NoHostsFileLeftIsToldWithWhereBothTextsAre) {
  const ReplaceCase c{"", ERROR_UNABLE_TO_MOVE_REPLACEMENT, Moved::OldAway, Refused::Both, true, false, false};
  auto hosts = root / L"hosts";
  std::ofstream(hosts, std::ios::binary) << kOld;
  FakeReplace fake(c, root);
  auto st = replace_hosts_file(hosts, kNew, fake.port());
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(hosts));
  // Both texts stay, whole, in files that the error and the log line name.
  std::string old_file, new_file;
  for (const auto& name : listing(root)) {
    std::string text = slurp(root / name);
    if (text == kOld) old_file = name;
    if (text == kNew) new_file = name;
  }
  ASSERT_FALSE(old_file.empty());
  ASSERT_FALSE(new_file.empty());
  EXPECT_EQ(st.error(), qv::os_error_text(ERROR_UNABLE_TO_MOVE_REPLACEMENT) + "; no hosts file is left at " +
                            hosts.string() + "; its old text is kept in " + (root / old_file).string() +
                            "; the new text is kept in " + (root / new_file).string());
  EXPECT_EQ(fake.log, std::vector<std::string>{"hosts write: " + st.error()});
}

// An in-place write that stops part-way: the start of the text over the old one, then the disk
// is full.
unsigned long write_half(const std::wstring& path, const std::string& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD n = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size() / 2), &n, nullptr);
  CloseHandle(h);
  return ERROR_DISK_FULL;
}

TEST_F(WinHostsFile, TheFallbacksOwnFailuresLeaveTheOldTextWhole) {
  struct Case {
    const char* name;
    unsigned long answer;
    Refused refused;
    int cut_writes;  // how many in-place writes, from the first, stop part-way
    unsigned long error;
    bool old_text_beside;  // the old text is kept in a file beside the hosts file, which the error names
  } cases[] = {
      {"held open, the in-place write stops part-way", ERROR_SHARING_VIOLATION, Refused::None, 1, ERROR_DISK_FULL, false},
      {"held open, the in-place write and the write-back stop part-way", ERROR_SHARING_VIOLATION, Refused::None, 2,
       ERROR_DISK_FULL, true},
      {"both files in their places, the rename over the old one refused", ERROR_UNABLE_TO_MOVE_REPLACEMENT,
       Refused::New, 0, ERROR_ACCESS_DENIED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    auto hosts = root / L"hosts";
    // The old text longer than the new and different from its start, so that a cut write leaves
    // a mix of both.
    const std::string old_text = "# the machine's own lines\n" + kOld + "# " + std::string(200, 'x') + "\n";
    std::ofstream(hosts, std::ios::binary) << old_text;
    const ReplaceCase rc{c.name, c.answer, Moved::Nothing, c.refused, true, false, false};
    FakeReplace fake(rc, root);
    int writes = 0;
    fake.write_in_place = [&](const std::wstring& path, const std::string& bytes) -> unsigned long {
      if (writes++ < c.cut_writes) return write_half(path, bytes);
      return system_hosts_replace_port().write_in_place(path, bytes);
    };
    auto st = replace_hosts_file(hosts, kNew, fake.port());
    ASSERT_FALSE(st.ok());
    std::string kept;
    for (const auto& name : listing(root))
      if (name != "hosts" && slurp(root / name) == old_text) kept = name;
    if (!c.old_text_beside) {
      EXPECT_EQ(slurp(hosts), old_text);
      EXPECT_EQ(st.error(), qv::os_error_text(static_cast<int>(c.error)));
      EXPECT_EQ(listing(root), std::vector<std::string>{"hosts"});
      EXPECT_TRUE(fake.log.empty());
    } else {
      EXPECT_FALSE(kept.empty()) << "the old text is nowhere whole";
      EXPECT_EQ(st.error(), qv::os_error_text(static_cast<int>(c.error)) + "; the hosts file at " + hosts.string() +
                                " could not be given its old text back (" +
                                qv::os_error_text(static_cast<int>(c.error)) + "); its old text is kept in " +
                                (root / kept).string());
      EXPECT_EQ(fake.log, std::vector<std::string>{"hosts write: " + st.error()});
    }
  }
}

}  // namespace
