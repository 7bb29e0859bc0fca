// The managed hosts block: file texts composed byte for byte, and the normalisation of entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/hosts_block.h"

namespace {

const std::string S(qv::kHostsBlockStart);
const std::string E(qv::kHostsBlockEnd);
const std::string A =
    "127.0.0.1 a.test\n127.0.0.1 www.a.test\n::1 a.test\n::1 www.a.test\n";
const std::string B =
    "127.0.0.1 b.test\n127.0.0.1 www.b.test\n::1 b.test\n::1 www.b.test\n";

TEST(HostsBlock, MarkersAreTheManagedLines) {
  EXPECT_EQ(S.size(), 61u);
  EXPECT_EQ(E.size(), 33u);
  EXPECT_TRUE(qv::is_hosts_block_start(" \t" + S + "\t "));
  EXPECT_TRUE(qv::is_hosts_block_start("\xC2\xA0" + S + "\xE3\x80\x80"));  // NBSP, ideographic space
  EXPECT_FALSE(qv::is_hosts_block_start("# >>> qorva-desktop block start (managed - do not edit) >>>"));
  EXPECT_FALSE(qv::is_hosts_block_start("# >>> Qorva-desktop block start (managed \xE2\x80\x94 do not edit) >>>"));
  EXPECT_FALSE(qv::is_hosts_block_start("#" + S));
  EXPECT_TRUE(qv::is_hosts_block_end(E + "  "));
  EXPECT_FALSE(qv::is_hosts_block_end(S));
}

TEST(HostsBlock, ComposesTheFileAroundTheBlock) {
  const std::vector<std::string> a{"a.test"}, ab{"a.test", "b.test"}, none{};
  struct Case {
    const char* name;
    std::string old_text;
    std::vector<std::string> domains;
    std::string want;
  } cases[] = {
      {"no block yet", "K1\nK2\n", ab, "K1\nK2\n" + S + "\n" + A + B + E + "\n"},
      {"last line unterminated", "K1\nK2", a, "K1\nK2\n" + S + "\n" + A + E + "\n"},
      {"block in the middle moves to the end", "K1\n" + S + "\n" + B + E + "\nK2\n", a,
       "K1\nK2\n" + S + "\n" + A + E + "\n"},
      {"empty list removes the block", "K1\n" + S + "\n" + A + E + "\n", none, "K1\n"},
      {"CRLF file comes out with LF", "K1\r\nK2\r\n" + S + "\r\n" + A + E + "\r\n", a,
       "K1\nK2\n" + S + "\n" + A + E + "\n"},
      {"lone CR inside a line stays", "K1\rX\nK2\n", none, "K1\rX\nK2\n"},
      {"blank lines before the old block go, between kept lines stay", "K1\n\nK2\n\n\n" + S + "\n" + E + "\n", a,
       "K1\n\nK2\n" + S + "\n" + A + E + "\n"},
      {"missing or empty file", "", a, "\n" + S + "\n" + A + E + "\n"},
      {"empty file, empty list", "", none, "\n"},
      {"unterminated start marker takes the rest", "K1\n" + S + "\nK2\nK3\n", none, "K1\n"},
      {"end marker alone is dropped", "K1\n" + E + "\nK2\n", none, "K1\nK2\n"},
      {"two old blocks", S + "\n" + A + E + "\nK1\n" + S + "\n" + B + E + "\nK2\n", a,
       "K1\nK2\n" + S + "\n" + A + E + "\n"},
      {"indented markers are recognised", "K1\n  " + S + "\t\n" + B + "\t" + E + "\n", none, "K1\n"},
      {"a look-alike marker is an ordinary line",
       "# >>> qorva-desktop block start (managed - do not edit) >>>\n127.0.0.1 x.test\n", none,
       "# >>> qorva-desktop block start (managed - do not edit) >>>\n127.0.0.1 x.test\n"},
      {"trailing blanks of the last kept line stay", "K1 \t\n", none, "K1 \t\n"},
      {"byte-order mark kept, first-line marker still found", "\xEF\xBB\xBF" + S + "\n" + A + E + "\nK1\n", a,
       "\xEF\xBB\xBFK1\n" + S + "\n" + A + E + "\n"},
      {"byte-order mark alone", "\xEF\xBB\xBF", none, "\xEF\xBB\xBF\n"},
      {"bytes that are not UTF-8 are kept", "K\xFF\xFE\x80\n" + S + "\n" + E + "\n", a,
       "K\xFF\xFE\x80\n" + S + "\n" + A + E + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::compose_hosts_text(c.old_text, c.domains), c.want) << c.name;
  }
}

TEST(HostsBlock, RewritingWithTheSameListIsStable) {
  std::string once = qv::compose_hosts_text("K1\n", {"a.test", "b.test"});
  EXPECT_EQ(qv::compose_hosts_text(once, {"a.test", "b.test"}), once);
}

TEST(HostsBlock, NormalisesEntries) {
  struct Case {
    std::string entry;
    std::string want;  // empty: dropped
  } cases[] = {
      {" Example.TEST ", "example.test"},
      {"HTTPS://WWW.Example.test:8443/a?b=c", "example.test"},
      {"https://http://x.test", "x.test"},
      {"www.www.example.test", "www.example.test"},
      {"http://a.test?q=1/2", "a.test"},
      {"\xC3\x89XAMPLE.test", "\xC3\xA9xample.test"},  // full Unicode lower case
      {"\xE3\x80\x80spaced.test\xC2\xA0", "spaced.test"},
      {"under_score-*.#.test", "under_score-*.#.test"},
      {"ftp://x.test", ""},
      {"localhost", ""},
      {"a b.test", ""},
      {"", ""},
      {"www.", ""},
      {"https:///a.test", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qv::normalize_hosts_domain(c.entry), c.want) << c.entry;
  }
}

TEST(HostsBlock, ListDropsRepeatsAndKeepsOrder) {
  EXPECT_EQ(qv::normalize_hosts_domain_list({"example.test", "EXAMPLE.test", "www.example.test"}),
            std::vector<std::string>{"example.test"});
  EXPECT_EQ(qv::normalize_hosts_domain_list({"b.test", "bad", "a.test", "B.TEST"}),
            (std::vector<std::string>{"b.test", "a.test"}));
  EXPECT_TRUE(qv::normalize_hosts_domain_list({}).empty());
}

}  // namespace
