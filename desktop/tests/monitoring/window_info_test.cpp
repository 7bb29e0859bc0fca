// The text rules of the foreground-window record: the title's cut and the application name
// drawn from an executable's file name.
#include <gtest/gtest.h>

#include "monitoring/window_info.h"

namespace qv::desktop::window_info {
namespace {

// Checks the text rules on literal input, with no window or process involved. Paths go through
// file_name_of() and then strip_last_extension(), while titles go from UTF-16 units to UTF-8
// through title_from_utf16().
TEST(AppName, IsTheFileNameWithoutItsLastExtension) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Both kinds of slash separate directories, and dots in a directory name do not count. The rule
  // knows nothing of version numbers, so python3.11 becomes python3.
  const Case cases[] = {
      {"C:\\Windows\\System32\\notepad.exe", "notepad"},
      {"C:\\Tools\\my.tool.exe", "my.tool"},
      {"C:\\Tools\\.hidden", ".hidden"},
      {"C:\\Tools\\noext", "noext"},
      {"/usr/bin/python3.11", "python3"},
      {"relative.exe", "relative"},
      {"C:\\dir.with.dots\\app", "app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(strip_last_extension(file_name_of(c.path)), c.name);
  }
}

TEST(Title, KeepsAtMost254Utf16UnitsAndReplacesBrokenPairs) {
  struct Case {
    const char* name;
    std::u16string units;
    std::string title;
  };
  // The limit counts UTF-16 units, not UTF-8 bytes. The last literal is split before "b" because b
  // is a hex digit and would otherwise be read into the \xBD escape.
  const Case cases[] = {
      {"empty", u"", ""},
      {"short", u"Caf\u00e9", "Caf\xC3\xA9"},
      {"exactly 254", std::u16string(254, u'x'), std::string(254, 'x')},
      {"cut at 254", std::u16string(300, u'x'), std::string(254, 'x')},
      {"pair cut in half", std::u16string(253, u'a') + u"\U0001F600",
       std::string(253, 'a') + "\xEF\xBF\xBD"},
      {"lone surrogate", std::u16string(u"a") + char16_t(0xDC00) + u"b", "a\xEF\xBF\xBD" "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(title_from_utf16(c.units), c.title);
  }
}

}  // namespace
}  // namespace qv::desktop::window_info
