// Which request paths name a file of the web client, and how files are typed
// and cached.
#include <gtest/gtest.h>

#include "http/static_files.hpp"

namespace http {
namespace {

// The path is judged after percent-decoding: "%2e%2e/secret" holds no literal dots but decodes to
// "../secret", so a check of the raw text alone would let it through. An encoded slash or
// backslash is refused even where the result would stay inside the tree, as in "js%2fapp.js". An
// empty path becomes index.html, while "js/" is refused and gets no index of its own.
TEST(SafeRelativePath, AcceptsPlainPathsAndRefusesEscapes) {
  struct Case {
    std::string_view raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", "index.html"},
      {"index.html", "index.html"},
      {"js/app.js", "js/app.js"},
      {"a%20b.css", "a b.css"},
      {"..", std::nullopt},
      {"../secret", std::nullopt},
      {"js/../../secret", std::nullopt},
      {"%2e%2e/secret", std::nullopt},
      {"js%2F..%2F..%2Fsecret", std::nullopt},
      {"js%2fapp.js", std::nullopt},
      {"..%5csecret", std::nullopt},
      {"a%5cb", std::nullopt},
      {"a%00.html", std::nullopt},
      {"./index.html", std::nullopt},
      {".git/config", std::nullopt},
      {"js//app.js", std::nullopt},
      {"js/", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"bad%zzescape", std::nullopt},
      {"cut%2", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeRelativePath(c.raw), c.want) << c.raw;
  }
}

// Only the part after the last dot counts, in either case: "archive.tar.gz" is looked up as gz,
// which has no type here, so it falls back to application/octet-stream.
TEST(ContentTypeFor, NamesTheTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {"icon.svg", "image/svg+xml"},
      {"manifest.webmanifest", "application/manifest+json; charset=utf-8"},
      {"noextension", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

// Eight is the least, not the exact length, so the sixteen-digit vendor name passes too. The
// digits must follow a dot or a dash.
TEST(IsHashedAssetName, NeedsEightHexDigitsBeforeTheExtension) {
  const std::pair<std::string_view, bool> cases[] = {
      {"app.3f9a1c2e.js", true},  {"js/vendor-0123456789abcdef.js", true},
      {"app.js", false},          {"app.3f9a1c2.js", false},  // seven digits
      {"app.3F9A1C2E.js", false},  // upper case is not how hashes are written here
      {"3f9a1c2e.js", false},      // no name before the hash
      {"app_3f9a1c2e.js", false},  // no separator
      {"index.html", false},
  };
  for (const auto& [name, hashed] : cases) EXPECT_EQ(IsHashedAssetName(name), hashed) << name;
}

TEST(NoneMatchNames, ComparesEachListedTagWeakly) {
  // The tag is both numbers in lower-case hex, joined by a dash inside quotes that belong to the
  // tag.
  const std::string etag = EntityTag(0x1f, 0x2a);
  EXPECT_EQ(etag, "\"1f-2a\"");
  const std::pair<std::string_view, bool> cases[] = {
      {"\"1f-2a\"", true},
      {"W/\"1f-2a\"", true},
      {"*", true},
      {"  *  ", true},
      {"\"a\", \"1f-2a\"", true},
      {"\"a\",\"1f-2a\" ,\"b\"", true},
      {"\"a\", W/\"1f-2a\"", true},
      {"\"1f-2b\"", false},
      {"1f-2a", false},  // unquoted is another tag
      {"\"1f-2a\"x", false},
      {"\"a\", *", false},  // "*" only alone
      {",,", false},
      {"\"1F-2A\"", false},
  };
  for (const auto& [value, match] : cases) EXPECT_EQ(NoneMatchNames(value, etag), match) << value;
  // A change in either number alone must give a new tag, or a changed file would still match a
  // cached copy.
  EXPECT_NE(EntityTag(0x1f, 0x2b), etag);
  EXPECT_NE(EntityTag(0x20, 0x2a), etag);
}

}  // namespace
}  // namespace http
