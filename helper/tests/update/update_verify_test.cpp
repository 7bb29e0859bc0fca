// The update package checks: the key the build trusts, minisign signatures made by the minisign
// tool with the repository's test key (common/tests/fixtures/minisign), the strict Base64 of the
// signature text, and the order of version texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "qv/base64.h"
#include "update/update_verify.h"

namespace qv::helper {
namespace {

// A missing file is recorded as a failure but does not stop the test: the caller gets empty text.
// Binary mode keeps line ends as stored, so the signed bytes are not altered on reading.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing file " << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string& name) {
  return read_file(std::filesystem::path(QV_SOURCE_DIR) / "common" / "tests" / "fixtures" / "minisign" / name);
}

// The helper trusts the key file its build was configured with (QV_UPDATER_KEY_FILE), and a
// build configured with the release key refuses what the repository's test key signed.
TEST(UpdateVerify, TrustsTheConfiguredKeyAlone) {
  // The key is the whole key file encoded once more, not just the key line inside it.
  EXPECT_EQ(updater_public_key(), base64_encode(read_file(QV_UPDATER_KEY_FILE)));

  const std::string release_key =
      base64_encode(read_file(std::filesystem::path(QV_SOURCE_DIR) / "packaging" / "keys" / "release.pub"));
  const std::string package = fixture("package.bin");
  for (const char* sig_file : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
    const std::string sig = base64_encode(fixture(sig_file));
    // The same package and signature first pass with the test key, so the refusal below can come
    // from the key alone.
    EXPECT_TRUE(verify_package_signature(package, sig, base64_encode(fixture("test-updater.pub"))).ok())
        << sig_file;
    qv::Status s = verify_package_signature(package, sig, release_key);
    EXPECT_EQ(s.ok() ? std::string("verified") : s.error(), "signature does not match the Qorva updater key")
        << sig_file;
  }
}

TEST(UpdateVerify, SignatureOutcomes) {
  const std::string package = fixture("package.bin");
  const std::string sig_text = fixture("package.bin.minisig");
  const std::string sig = base64_encode(sig_text);
  const std::string mismatch = "signature does not match the Qorva updater key";

  std::string changed = package;
  changed[0] ^= 1;
  std::string edited_comment = sig_text;
  // The searched text is 18 characters long with its line break, so this overwrites the first
  // character of the comment itself.
  edited_comment.replace(edited_comment.find("\ntrusted comment: ") + 18, 1, "X");
  std::string crlf;
  for (char c : sig_text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string bad_third_line = sig_text;
  // Adding 1 steps over the line break, and 7 is the length of "trusted", so only the marker word
  // changes.
  bad_third_line.replace(bad_third_line.find("\ntrusted comment: ") + 1, 7, "TRUSTED");
  // The break lands at offset 20 and a line feed is code 10, hence the "symbol 10, offset 20"
  // expected below. Blanks are accepted around the Base64 but not inside it.
  std::string wrapped = sig.substr(0, 20) + "\n" + sig.substr(20);
  std::string legacy_algorithm = sig_text;  // "ED" becomes "EX"
  std::size_t line2 = sig_text.find('\n') + 1;
  // The second line is the Base64 of the signature, whose first two bytes name the algorithm. It
  // is decoded, the second byte changed, and the result encoded again in place of the old line.
  std::string sig_bytes = *base64_decode(sig_text.substr(line2, sig_text.find('\n', line2) - line2));
  sig_bytes[1] = 'X';
  legacy_algorithm.replace(line2, sig_text.find('\n', line2) - line2, base64_encode(sig_bytes));

  struct Case {
    const char* what;
    // An empty key selects the call without a key argument, which uses the built-in one; those
    // rows can verify only in a build configured with the test key.
    std::string package, signature, key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"prehashed signature", package, sig, "", ""},
      {"legacy signature", package, base64_encode(fixture("package.bin.legacy.minisig")), "", ""},
      {"blanks and line breaks around the Base64", package, " \n\t" + sig + "\r\n ", "", ""},
      {"CRLF line ends in the signature file", package, base64_encode(crlf), "", ""},
      {"one changed byte", changed, sig, "", mismatch},
      {"another key", package, sig, base64_encode(fixture("other.pub")), mismatch},
      {"edited trusted comment", package, base64_encode(edited_comment), "", mismatch},
      {"empty signature", package, "", "", "signature: Invalid encoding in minisign data"},
      {"third line is no trusted comment", package, base64_encode(bad_third_line), "",
       "signature: Invalid encoding in minisign data"},
      {"wrapped Base64", package, wrapped, "", "signature: Invalid symbol 10, offset 20."},
      {"unknown algorithm", package, base64_encode(legacy_algorithm), "",
       "signature: This signature algorithm is not supported by this implementation"},
      {"not UTF-8", package, base64_encode("\xff\xfe"), "", "signature: not UTF-8"},
      {"broken built-in key", package, sig, "abc*", "public key: Invalid symbol 42, offset 3."},
  };
  for (const Case& c : cases) {
    qv::Status s = c.key.empty() ? verify_package_signature(c.package, c.signature)
                                 : verify_package_signature(c.package, c.signature, c.key);
    if (c.error.empty())
      EXPECT_TRUE(s.ok()) << c.what << ": " << (s.ok() ? "" : s.error());
    else
      EXPECT_EQ(s.ok() ? std::string("verified") : s.error(), c.error) << c.what;
  }
}

TEST(UpdateVerify, Base64DecoderMessages) {
  // In "aGl=" the l stands for 37, binary 100101, and its last two bits belong to no byte, so they
  // must be zero; k is 36, 100100, and passes. Five characters leave one over, and its six bits
  // are too few for a byte.
  struct Case {
    const char* input;
    const char* result;  // the text, or the error
    bool ok;
  } cases[] = {
      {"", "", true},
      {"aGk=", "hi", true},
      {"aGlq", "hij", true},
      {"aG=k", "x: Invalid symbol 61, offset 2.", false},
      {"=Gk=", "x: Invalid symbol 61, offset 0.", false},
      {"aGk=aGk=", "x: Invalid symbol 61, offset 3.", false},
      {"aGlqa", "x: Invalid input length: 5", false},
      {"aGk", "x: Invalid padding", false},
      {"aG=", "x: Invalid padding", false},
      {"aGl=", "x: Invalid last symbol 108, offset 2.", false},
      {"a b=", "x: Invalid symbol 32, offset 1.", false},
  };
  for (const Case& c : cases) {
    auto r = decode_base64_text(c.input, "x");
    // Stops at a wrong outcome, since the next line picks the text or the error by it.
    ASSERT_EQ(r.ok(), c.ok) << c.input;
    EXPECT_EQ(r.ok() ? *r : r.error(), c.result) << c.input;
  }
}

TEST(UpdateVerify, VersionOrder) {
  using O = VersionOrder;
  // Missing parts count as zero, so 1.2 equals 1.2.0, and parts compare as numbers, so 10 is above
  // 9. 18446744073709551615 is 2^64 - 1, the largest part that fits 64 bits; one more makes the
  // text no version, which gives nullopt.
  struct Case {
    const char* a;
    const char* b;
    std::optional<O> order;
  } cases[] = {
      {"1.2", "1.2.0", O::Equal},
      {"1.10", "1.9", O::Greater},
      {"1.0.26", "1.0.3", O::Greater},
      {"1.0.10", "1.0.9", O::Greater},
      {"0.9", "1.0", O::Less},
      {" 2.0 ", "2", O::Equal},
      {"+1.2", "1.2", O::Equal},
      {"01.2", "1.2", O::Equal},
      {"18446744073709551615", "1", O::Greater},
      {"", "1", std::nullopt},
      {"  ", "1", std::nullopt},
      {"1..2", "1", std::nullopt},
      {"1.2.", "1", std::nullopt},
      {"v1.2", "1", std::nullopt},
      {"1.2-beta", "1", std::nullopt},
      {"1. 2", "1", std::nullopt},
      {"18446744073709551616", "1", std::nullopt},
      {"1", "x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace qv::helper
