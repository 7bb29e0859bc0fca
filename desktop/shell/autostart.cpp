/*
 * Turns start at login on and off by building the text of a Linux desktop entry or a Windows Run
 * command line. Autostart holds the entry's path, name, executable and arguments; enable() writes
 * them out through autostart_entry_text(), while disable() and is_enabled() look only at the
 * file's presence. Nothing is cached, so the file itself is the state.
 */
#include "autostart.h"

#include <system_error>

#include "qv/fs.h"
#include "qv/command_line.h"

namespace qv::shell {
namespace {

bool has_line_break(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

std::string fs_error(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace

// Quotes first, then escapes for the entry's string type, so a backslash is doubled twice: C:\x
// becomes "C:\\\\x" with four backslashes, and a$b becomes "a\\$b". An empty argument is quoted
// too, or it would vanish from the line.
std::string desktop_exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  for (char c : arg) {
    if (c == '%') {
      // A single % would start a field code such as %f; doubled, it stands for itself, quoted or
      // not.
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out = "\"" + out + "\"";
  // The entry's string values escape the backslash once more.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

Result<std::string> autostart_entry_text(std::string_view name, std::string_view exec_path,
                                         const std::vector<std::string>& args) {
  // A line break would end the key's line and let the rest be read as further keys.
  if (has_line_break(name) || has_line_break(exec_path)) return err("autostart: name or path holds a line break");
  std::string exec = desktop_exec_argument(exec_path);
  for (const auto& a : args) {
    if (has_line_break(a)) return err("autostart: an argument holds a line break");
    exec += " " + desktop_exec_argument(a);
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=";
  text += name;
  text += "\nComment=";
  text += name;
  text += " startup script\nExec=" + exec + "\nStartupNotify=false\nTerminal=false\n";
  return text;
}

std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home,
                                           std::string_view name) {
  return config_home / "autostart" / (std::string(name) + ".desktop");
}

Autostart::Autostart(std::filesystem::path entry, std::string name, std::filesystem::path exe,
                     std::vector<std::string> args)
    : entry_(std::move(entry)), name_(std::move(name)), exe_(std::move(exe)), args_(std::move(args)) {}

Status Autostart::enable() const {
  auto text = autostart_entry_text(name_, exe_.string(), args_);
  if (!text) return err(text.error());
  if (auto ok = create_dir_all(entry_.parent_path()); !ok) return ok;
  return write_file_replace(entry_, *text);
}

Status Autostart::disable() const {
  std::error_code ec;
  // Removing a missing file sets no error, so disabling twice succeeds.
  std::filesystem::remove(entry_, ec);
  if (ec) return err(fs_error(ec));
  return {};
}

Result<bool> Autostart::is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(entry_, ec);
  if (ec) return err(fs_error(ec));
  return exists;
}

Result<std::string> run_key_command(std::string_view exe_path, const std::vector<std::string>& args) {
  if (exe_path.empty()) return err("autostart: the program's path is not known");
  // The length is given because the view would otherwise stop at the NUL and search for the quote
  // alone.
  if (exe_path.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos)
    return err("autostart: the program's path holds a quote");
  std::string line = "\"" + std::string(exe_path) + "\"";
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return err("autostart: an argument holds a NUL");
    line += " " + quote_windows_argument(a);
  }
  return line;
}

}  // namespace qv::shell
