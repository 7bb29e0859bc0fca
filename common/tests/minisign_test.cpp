// Verification against signatures made by the minisign tool itself (fixtures/minisign): the
// repository's test updater key, a second key, a prehashed and a legacy signature of one package.
#include "qv/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using namespace qv::minisign;

// The path comes from __FILE__, so the fixtures are looked up beside the source where it was
// compiled. Binary mode keeps the bytes exactly as they were signed. A file that cannot be opened
// records a failure, but the test goes on with an empty string.
std::string fixture(const std::string& name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "fixtures" / "minisign" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines count from 0: in a signature file 1 is the signature, 2 the trusted comment and 3 the
// global signature. Each line comes out with a line feed, and an index past the end replaces
// nothing.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::istringstream in(text);
  std::string out, cur;
  for (int i = 0; std::getline(in, cur); ++i) out += (i == index ? line : cur) + "\n";
  return out;
}

// Flips the lowest bit of the fourth byte in its own copy, so the length stays the same. The data
// must hold at least four bytes.
std::string tampered(std::string data) {
  data[3] ^= 0x01;
  return data;
}

struct Case {
  const char* name;
  const char* key_file;
  const char* sig_file;
  std::string data;
  bool ok;
};

TEST(Minisign, VerifiesRealSignatures) {
  const std::string package = fixture("package.bin");
  const Case cases[] = {
      {"prehashed", "test-updater.pub", "package.bin.minisig", package, true},
      {"legacy", "test-updater.pub", "package.bin.legacy.minisig", package, true},
      {"prehashed, tampered", "test-updater.pub", "package.bin.minisig", tampered(package), false},
      {"legacy, tampered", "test-updater.pub", "package.bin.legacy.minisig", tampered(package), false},
      {"prehashed, truncated", "test-updater.pub", "package.bin.minisig", package.substr(1), false},
      {"prehashed, empty data", "test-updater.pub", "package.bin.minisig", "", false},
      {"wrong key", "other.pub", "package.bin.minisig", package, false},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(fixture(c.key_file));
    auto sig = parse_signature(fixture(c.sig_file));
    // Key and signature must parse even in the cases expected to fail, so that a refusal can only
    // come from verify.
    ASSERT_TRUE(key.ok()) << c.name << ": " << key.error();
    ASSERT_TRUE(sig.ok()) << c.name << ": " << sig.error();
    auto status = verify(*key, *sig, c.data);
    EXPECT_EQ(status.ok(), c.ok) << c.name << (status.ok() ? "" : ": " + status.error());
  }
}

TEST(Minisign, ReadsAlgorithmKeyIdAndTrustedComment) {
  auto key = parse_public_key(fixture("test-updater.pub"));
  ASSERT_TRUE(key.ok());
  // The public-key file's own comment names the identifier as minisign prints it.
  EXPECT_NE(fixture("test-updater.pub").find(key_id_hex(key->key_id)), std::string::npos);

  auto pre = parse_signature(fixture("package.bin.minisig"));
  auto legacy = parse_signature(fixture("package.bin.legacy.minisig"));
  ASSERT_TRUE(pre.ok() && legacy.ok());
  EXPECT_TRUE(pre->prehashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_EQ(pre->trusted_comment, "qorva fixture prehashed");
  EXPECT_EQ(pre->key_id, key->key_id);
}

TEST(Minisign, WrongKeyNamesBothIdentifiers) {
  auto other = parse_public_key(fixture("other.pub"));
  auto sig = parse_signature(fixture("package.bin.minisig"));
  ASSERT_TRUE(other.ok() && sig.ok());
  // Package and signature belong together here, so the key is the only thing that does not fit.
  auto status = verify(*other, *sig, fixture("package.bin"));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find(key_id_hex(other->key_id)), std::string::npos) << status.error();
  EXPECT_NE(status.error().find(key_id_hex(sig->key_id)), std::string::npos) << status.error();
}

TEST(Minisign, GlobalSignatureCoversTheTrustedComment) {
  auto key = parse_public_key(fixture("test-updater.pub"));
  // The signature over the package still matches, so the refusal has to come from the global
  // signature, which covers the package signature and the trusted comment together.
  std::string sig_text = replace_line(fixture("package.bin.minisig"), 2,
                                      "trusted comment: qorva fixture prehashed, edited");
  auto sig = parse_signature(sig_text);
  ASSERT_TRUE(key.ok() && sig.ok());
  auto status = verify(*key, *sig, fixture("package.bin"));
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().find("trusted comment"), std::string::npos) << status.error();
}

TEST(Minisign, AcceptsCarriageReturnLineEnds) {
  std::string crlf;
  for (char ch : fixture("package.bin.minisig")) {
    // The parser has to drop the added carriage return from the trusted comment too: left there,
    // it would be one byte more than was signed and the global signature would not match.
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  auto key = parse_public_key(fixture("test-updater.pub"));
  auto sig = parse_signature(crlf);
  ASSERT_TRUE(key.ok() && sig.ok());
  EXPECT_TRUE(verify(*key, *sig, fixture("package.bin")).ok());
}

TEST(Minisign, RefusesMalformedFiles) {
  const std::string pub = fixture("test-updater.pub");
  const std::string sig = fixture("package.bin.minisig");
  struct Bad {
    const char* name;
    std::string text;
  };
  // The short key is still well-formed Base64, 52 characters for 39 bytes instead of 56 for 42, so
  // decoding alone does not reveal it and the length has to be checked.
  const Bad bad_keys[] = {
      {"empty", ""},
      {"comment only", "untrusted comment: minisign public key\n"},
      {"not base64", replace_line(pub, 1, "RWQ4oT7G*TUpgdg3xa75ltp/Uz9gXj9+lY4zm5c8pqGmSl/0f0/yej2r")},
      {"short key", replace_line(pub, 1, "RWQ4oT7GzTUpgdg3xa75ltp/Uz9gXj9+lY4zm5c8pqGmSl/0f0/y")},
      {"other algorithm", replace_line(pub, 1, "WlE4oT7GzTUpgdg3xa75ltp/Uz9gXj9+lY4zm5c8pqGmSl/0f0/yej2r")},
  };
  for (const auto& b : bad_keys) EXPECT_FALSE(parse_public_key(b.text).ok()) << b.name;

  // Each entry damages one line of a good file. The first leaves an empty fourth line rather than
  // removing it; the short global value is 16 characters, which decode to 12 bytes where an
  // Ed25519 signature has 64.
  const Bad bad_sigs[] = {
      {"no global signature", replace_line(sig, 3, "")},
      {"no trusted prefix", replace_line(sig, 2, "trusted: qorva fixture prehashed")},
      {"short global", replace_line(sig, 3, "KS/SC+TVxkoruqiY")},
      {"signature line of a key", replace_line(sig, 1, "RWQ4oT7GzTUpgdg3xa75ltp/Uz9gXj9+lY4zm5c8pqGmSl/0f0/yej2r")},
  };
  for (const auto& b : bad_sigs) EXPECT_FALSE(parse_signature(b.text).ok()) << b.name;
}

}  // namespace
