// Start at login, named after the product name and starting the program's own executable (with
// the registered launch arguments, none here): on Linux an XDG autostart entry,
// "$XDG_CONFIG_HOME/autostart/<product name>.desktop"; on Windows a value of that name under the
// user's HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qv/result.h"

namespace qv::shell {

// What the page's start-at-login switch reaches.
class AutostartPort {
 public:
  virtual ~AutostartPort() = default;
  virtual Status enable() const = 0;
  virtual Status disable() const = 0;
  virtual Result<bool> is_enabled() const = 0;
};

// One argument of an entry's Exec line, quoted and escaped as desktop entries require.
std::string desktop_exec_argument(std::string_view arg);
// The entry's text; fails for names or paths holding line breaks.
Result<std::string> autostart_entry_text(std::string_view name, std::string_view exec_path,
                                         const std::vector<std::string>& args);
std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view name);

class Autostart final : public AutostartPort {
 public:
  Autostart(std::filesystem::path entry, std::string name, std::filesystem::path exe,
            std::vector<std::string> args);
  Status enable() const override;
  Status disable() const override;
  Result<bool> is_enabled() const override;

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path exe_;
  std::vector<std::string> args_;
};

// The Run value's command line (UTF-8): the executable quoted, then each argument quoted as the
// C runtime's argument parser reads it back. Fails for a path or argument holding a NUL, or a
// path holding a quote.
Result<std::string> run_key_command(std::string_view exe_path, const std::vector<std::string>& args);

#ifdef _WIN32
// The Run value under HKEY_CURRENT_USER.
class RunKeyAutostart final : public AutostartPort {
 public:
  RunKeyAutostart(std::string value_name, std::string exe, std::vector<std::string> args);
  Status enable() const override;
  Status disable() const override;
  Result<bool> is_enabled() const override;

 private:
  std::string name_, exe_;
  std::vector<std::string> args_;
};
#endif

}  // namespace qv::shell
