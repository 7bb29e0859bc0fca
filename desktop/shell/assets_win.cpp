// The Windows build carries the table but no Brotli decoder (Debian ships none for mingw-w64); its
// web view, which would serve the files, is not built either.
#include "assets.h"

namespace qv::shell {

Result<std::string> decompress(const Asset& asset) {
  return err("embedded asset " + std::string(asset.key) + ": no Brotli decoder in this build");
}

}  // namespace qv::shell
