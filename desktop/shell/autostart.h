// Start at login: an XDG autostart entry, "$XDG_CONFIG_HOME/autostart/<product name>.desktop",
// that starts the program's own executable (with the registered launch arguments, none here).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::shell {

// One argument of an entry's Exec line, quoted and escaped as desktop entries require.
std::string desktop_exec_argument(std::string_view arg);
// The entry's text; fails for names or paths holding line breaks.
Result<std::string> autostart_entry_text(std::string_view name, std::string_view exec_path,
                                         const std::vector<std::string>& args);
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view name);

class Autostart {
 public:
  Autostart(std::filesystem::path entry, std::string name, std::filesystem::path exe,
            std::vector<std::string> args);
  Status enable() const;
  Status disable() const;
  Result<bool> is_enabled() const;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

}  // namespace qv::shell
