// Small file-system operations with the OS error text ("{message} (os error {code})") on failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv {

namespace fs = std::filesystem;

// Creates the folder and every missing parent (an existing folder is fine).
Status create_dir_all(const fs::path& dir);
// The whole file as bytes.
Result<std::string> read_file(const fs::path& path);
// Writes the bytes to a temporary file in the same folder, flushes it and renames it over
// `path`, so a crash or a full disk never leaves `path` empty or half-written.
Status write_file_replace(const fs::path& path, std::string_view bytes);

#ifdef _WIN32
// The running program's own executable, its full path.
Result<fs::path> current_executable();
#endif

}  // namespace qv
