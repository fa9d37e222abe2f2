// The files of one folder served read-only under a URL prefix (the web
// client under "/app/").
//
// Only plain files inside the folder are ever read: a path whose segments
// decode to "..", ".", an empty name, a name starting with a dot, or that
// carry an encoded slash, backslash or NUL is refused, and a file whose real
// path (symlinks resolved) lies outside the folder is refused too. Refusals
// and missing files answer 404, like any unknown file. Every answer carries a
// Content-Security-Policy that allows scripts, styles and connections from
// this origin only, so no inline script ever runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"

namespace http {

inline constexpr std::string_view kWebContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// The relative file path that `raw_path` (the undecoded request path after
// the prefix, query removed) names, or nothing when it is not a safe path.
// An empty path names "index.html".
std::optional<std::string> SafeRelativePath(std::string_view raw_path);

// The Content-Type for a file name, by its extension.
std::string_view ContentTypeFor(std::string_view file_name);

// True for names like "app.3f9a1c2e.js": a dot or hyphen, then at least 8
// hexadecimal digits, before the extension. Such files never change under
// their name, so browsers may keep them for a year.
bool IsHashedAssetName(std::string_view file_name);

// The ETag of a file of `size` bytes last changed at `modified` (any count
// of ticks since any epoch), quotes included.
std::string EntityTag(std::uintmax_t size, std::int64_t modified);

// True when the If-None-Match value `if_none_match` (a list of tags, or "*")
// names `etag`; weak tags compare by their opaque part, as RFC 9110 asks.
bool NoneMatchNames(std::string_view if_none_match, std::string_view etag);

class StaticFiles {
 public:
  // `prefix` starts and ends with "/". The folder may be missing; every
  // file then answers 404.
  StaticFiles(const std::filesystem::path& root, std::string prefix);

  const std::string& Prefix() const { return prefix_; }
  bool RootExists() const { return root_.has_value(); }
  // Answers a GET or HEAD for a path under the prefix.
  void Serve(Context& ctx) const;
  // Answers any other method for a path under the prefix: 405.
  void RefuseMethod(Context& ctx) const;

 private:
  std::optional<std::filesystem::path> root_;  // canonical
  std::string prefix_;
};

}  // namespace http
