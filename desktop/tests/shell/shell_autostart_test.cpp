// Start at login: the autostart entry's text, its Exec quoting, and switching it on and off.
#include <gtest/gtest.h>

#include <filesystem>

#include "autostart.h"
#include "qv/fs.h"

namespace {

using namespace qv::shell;

// Covers the autostart entry from the inside out: quoting one argument, composing the entry's
// text, then writing and removing the file through Autostart. The last test works in its own
// directory under the system's temporary one, so the user's real autostart entries are not
// touched.
TEST(ShellAutostart, ExecArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"/usr/bin/qorva-desktop", "/usr/bin/qorva-desktop"},
      {"/opt/Qorva HR/qorva-desktop", "\"/opt/Qorva HR/qorva-desktop\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
      {"/opt/50%/x", "/opt/50%%/x"},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"", "\"\""},
  };
  // Escaping happens twice, once for the quoted Exec argument and once for the entry's string
  // value. A double quote therefore gets two backslashes in the file, and one backslash becomes
  // four. A percent sign is doubled, as it would start a field code, but needs no quotes.
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.arg), c.quoted) << c.arg;
}

TEST(ShellAutostart, EntryText) {
  auto text = autostart_entry_text("Qorva HR", "/opt/Qorva HR/qorva-desktop", {});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Qorva HR\nComment=Qorva HR startup script\n"
            "Exec=\"/opt/Qorva HR/qorva-desktop\"\nStartupNotify=false\nTerminal=false\n");
  // A line break would begin a new key in the entry, here a second Exec, so such a path or name is
  // refused.
  EXPECT_FALSE(autostart_entry_text("Qorva HR", "/tmp/x\nExec=evil", {}).ok());
  EXPECT_FALSE(autostart_entry_text("Qorva\nHR", "/usr/bin/q", {}).ok());
}

TEST(ShellAutostart, EnableDisable) {
  auto dir = std::filesystem::temp_directory_path() / "qv-shell-autostart-test";
  // Clears what an aborted run may have left. The directory is then missing, so is_enabled() must
  // answer false and not fail.
  std::filesystem::remove_all(dir);
  auto entry = autostart_entry_path(dir, "Qorva HR");
  EXPECT_EQ(entry.filename().string(), "Qorva HR.desktop");
  Autostart a(entry, "Qorva HR", "/usr/bin/qorva-desktop", {});
  // The fallback is the opposite of the expected value, so an error fails the check too.
  EXPECT_EQ(a.is_enabled().value_or(true), false);
  ASSERT_TRUE(a.enable().ok());
  EXPECT_EQ(a.is_enabled().value_or(false), true);
  auto text = qv::read_file(entry);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=/usr/bin/qorva-desktop\n"), std::string::npos);
  ASSERT_TRUE(a.enable().ok()) << "enabling twice is fine";
  ASSERT_TRUE(a.disable().ok());
  EXPECT_EQ(a.is_enabled().value_or(true), false);
  EXPECT_TRUE(a.disable().ok()) << "disabling when off is fine";
  std::filesystem::remove_all(dir);
}

}  // namespace
