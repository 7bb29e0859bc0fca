// The embedded web interface: lookup by request path, content types, and (where the build has a
// Brotli decoder) every file decompressing to its original size.
#include <gtest/gtest.h>

#include "assets.h"

namespace {

using namespace qv::shell;

// Looks up files embedded in the program by request path, names their content types and unpacks
// them. find_asset() returns a pointer to a shared entry or null, and decompress() turns such an
// entry into its bytes or an error.
TEST(ShellAssets, Lookup) {
  const Asset* page = find_asset("/");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->key, "/index.html");
  // Query and fragment are ignored, and the result is the very same entry, not a copy.
  EXPECT_EQ(find_asset("/index.html?v=2#top"), page);
  EXPECT_NE(find_asset("/qorva-logo.svg"), nullptr);
  EXPECT_EQ(find_asset("/missing.js"), nullptr);
  EXPECT_EQ(find_asset("/../index.html"), nullptr);
  EXPECT_EQ(find_asset("index.html"), nullptr);
  EXPECT_FALSE(tray_icon_png().empty());
}

// The type follows the key's extension; a key without one, such as /LICENSE, falls back to
// application/octet-stream.
TEST(ShellAssets, ContentTypes) {
  struct Case {
    const char* key;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-B6wOSWhv.js", "text/javascript; charset=utf-8"},
      {"/assets/index-BUm10MTi.css", "text/css; charset=utf-8"},
      {"/qorva-logo.svg", "image/svg+xml"},
      {"/icons/32x32.png", "image/png"},
      {"/LICENSE", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.key), c.mime) << c.key;
}

TEST(ShellAssets, Decompression) {
  for (const auto& a : embedded_assets()) {
    auto bytes = decompress(a);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    EXPECT_EQ(bytes->size(), a.original_size) << a.key;
  }
  auto page = decompress(*find_asset("/"));
  ASSERT_TRUE(page.ok());
  EXPECT_NE(page->find("id=\"root\""), std::string::npos);
  // A copy is cut to half its stored size, leaving the embedded entry intact; a truncated stream
  // must give an error, not a partial page.
  Asset broken = *find_asset("/");
  broken.size /= 2;
  EXPECT_FALSE(decompress(broken).ok());
}

}  // namespace
