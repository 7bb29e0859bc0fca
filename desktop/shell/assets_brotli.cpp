// Brotli decoding of the embedded files with the reference decoder (Debian's libbrotlidec on
// Linux; on Windows built from Debian's brotli source for the mingw target).
#include <brotli/decode.h>

#include "assets.h"

namespace qv::shell {

Result<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.size, asset.data, &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.original_size)
    return err("embedded asset " + std::string(asset.key) + " is corrupt");
  return out;
}

}  // namespace qv::shell
