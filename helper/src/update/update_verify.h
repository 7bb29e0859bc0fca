// Checking an update package before it is installed: its minisign signature against the
// updater's key built into the helper, and how its version stands to the installed one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "qv/result.h"

namespace qv::helper {

// The updater's minisign public key (Base64 of the public-key file), a build setting shared with
// the desktop app's update channel: one key signs the releases and both programs check it.
std::string_view updater_public_key();

// Strict standard Base64 of a UTF-8 text, White_Space trimmed from both ends first. Errors read
// "{label}: {decoder message}" or "{label}: not UTF-8".
qv::Result<std::string> decode_base64_text(std::string_view input, std::string_view label);

// Success when `signature` (Base64 of a minisign signature file) was made over `package` with
// `public_key_b64`; the error is the reply's text.
qv::Status verify_package_signature(std::string_view package, std::string_view signature,
                                    std::string_view public_key_b64);
// The same against the built-in updater key.
qv::Status verify_package_signature(std::string_view package, std::string_view signature);

enum class VersionOrder { Less, Equal, Greater };

// The order of `first` relative to `second` as dotted unsigned 64-bit numbers (missing parts
// count as 0); none when either text is not a version.
std::optional<VersionOrder> compare_versions(std::string_view first, std::string_view second);

}  // namespace qv::helper
