/*
 * Answers requests for files under one URL prefix from one folder on disk. Serve drives the work:
 * SafeRelativePath vets the undecoded path as text, the filesystem resolves it, and Within checks
 * that the result still lies below the root. Size and modification time make the entity tag, which
 * decides between a 304 and reading the whole file into memory. The root is resolved once, in the
 * constructor, and no state is kept between requests.
 */
#include "http/static_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>

#include "http/router.hpp"
#include "http/texts.hpp"
#include "text/ascii.hpp"

namespace http {
namespace {

// Larger files are not part of the web client; refusing them keeps one
// request from pinning a worker and its memory.
constexpr std::uintmax_t kMaxFileBytes = 8 * 1024 * 1024;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
// A browser may still keep the file under no-cache, but must ask again before each use, which
// Serve can answer with a 304.
constexpr std::string_view kRevalidate = "no-cache";

// Lower case only: app.3F9A1C2E.js does not count as a hashed name.
bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::string_view Extension(std::string_view name) {
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// Compares whole path components, so with root /srv/app the file /srv/app2/x is outside, though
// its text starts the same. The root itself does not count as within. Both paths must be canonical
// for the answer to hold.
bool Within(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto [r, f] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return r == root.end() && f != file.end();
}

void Secure(Context& ctx) {
  ctx.AddHeader("Content-Security-Policy", std::string(kWebContentSecurityPolicy));
  ctx.AddHeader("X-Content-Type-Options", "nosniff");
  ctx.AddHeader("Referrer-Policy", "no-referrer");
}

void NotFound(Context& ctx) {
  Secure(ctx);
  ctx.AddHeader("Cache-Control", std::string(kRevalidate));
  ctx.Raw(404, "404 page not found", "text/plain");
}

std::string_view Trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

std::string_view Opaque(std::string_view tag) {
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

}  // namespace

std::string EntityTag(std::uintmax_t size, std::int64_t modified) {
  // The cast lets a time before the epoch print without a minus sign. Size 4096 and time 255 give
  // "1000-ff".
  return fmt::format("\"{:x}-{:x}\"", size, static_cast<std::uint64_t>(modified));
}

bool NoneMatchNames(std::string_view if_none_match, std::string_view etag) {
  if (Trim(if_none_match) == "*") return true;
  // Splitting at every comma is enough: tags from EntityTag hold only hex digits and a hyphen, so
  // none of them is cut in two.
  while (!if_none_match.empty()) {
    auto comma = if_none_match.find(',');
    std::string_view tag = Trim(if_none_match.substr(0, comma));
    if_none_match =
        comma == std::string_view::npos ? std::string_view() : if_none_match.substr(comma + 1);
    if (!tag.empty() && Opaque(tag) == Opaque(etag)) return true;
  }
  return false;
}

std::optional<std::string> SafeRelativePath(std::string_view raw_path) {
  if (raw_path.empty()) return "index.html";
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = raw_path.find('/', start);
    std::string_view raw =
        raw_path.substr(start, slash == raw_path.npos ? raw_path.npos : slash - start);
    // Decoding comes after splitting, so an encoded slash lands inside a segment, where it is
    // refused, instead of starting a new one. "a//b" and "assets/" fail on their empty segment.
    auto segment = PercentDecode(raw);
    if (!segment || segment->empty() || segment->front() == '.') return std::nullopt;
    // The explicit length keeps the NUL in the set; a plain literal would end before it.
    if (segment->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return std::nullopt;
    }
    if (!out.empty()) out += '/';
    out += *segment;
    if (slash == raw_path.npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view ContentTypeFor(std::string_view file_name) {
  struct Type {
    std::string_view extension, content_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".map", "application/json; charset=utf-8"},
      {".webmanifest", "application/manifest+json; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  const std::string ext = text::AsciiLower(Extension(file_name));
  for (const auto& t : kTypes) {
    if (t.extension == ext) return t.content_type;
  }
  return "application/octet-stream";
}

bool IsHashedAssetName(std::string_view file_name) {
  auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = file_name.substr(0, dot);
  size_t digits = 0;
  while (digits < stem.size() && IsHex(stem[stem.size() - 1 - digits])) ++digits;
  // Must come before the separator is read: for the stem "deadbeef" the index below would wrap
  // around.
  if (digits < 8 || digits == stem.size()) return false;
  char separator = stem[stem.size() - 1 - digits];
  // "app.3f9a1c2e.js" passes with 8 digits, a dot before them and 9 < 12. "app.3f9a1c2e.js.map"
  // has a stem ending in "s", counts no digits and is revalidated.
  return (separator == '.' || separator == '-') && digits + 1 < stem.size();
}

StaticFiles::StaticFiles(const std::filesystem::path& root, std::string prefix)
    : prefix_(std::move(prefix)) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(root, ec);
  // Otherwise root_ stays empty for good: a folder created later is not noticed.
  if (!ec && std::filesystem::is_directory(canonical, ec)) root_ = std::move(canonical);
}

void StaticFiles::Serve(Context& ctx) const {
  std::string_view target = ctx.Req().target;
  target = target.substr(0, target.find('?'));
  if (!root_ || !target.starts_with(prefix_)) return NotFound(ctx);
  auto relative = SafeRelativePath(target.substr(prefix_.size()));
  if (!relative) return NotFound(ctx);

  std::error_code ec;
  // Follows symlinks and fails for a missing file, so Within judges the real location, which the
  // check of the text cannot see.
  auto file = std::filesystem::canonical(*root_ / *relative, ec);
  if (ec || !Within(*root_, file) || !std::filesystem::is_regular_file(file, ec)) {
    return NotFound(ctx);
  }
  auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return NotFound(ctx);
  auto modified = std::filesystem::last_write_time(file, ec);
  if (ec) return NotFound(ctx);
  std::string etag = EntityTag(size, modified.time_since_epoch().count());

  // Set before the tags are compared, so that a 304 carries the same ETag and Cache-Control as the
  // 200 would.
  Secure(ctx);
  ctx.AddHeader("Cache-Control",
                std::string(IsHashedAssetName(*relative) ? kImmutable : kRevalidate));
  ctx.AddHeader("ETag", etag);
  if (auto asked = ctx.Header("If-None-Match"); !asked.empty() && NoneMatchNames(asked, etag)) {
    return ctx.Status(304);
  }
  std::ifstream in(file, std::ios::binary);
  std::string body{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!in.good() && !in.eof()) return NotFound(ctx);
  ctx.Raw(200, std::move(body), ContentTypeFor(*relative));
}

void StaticFiles::RefuseMethod(Context& ctx) const {
  Secure(ctx);
  ctx.AddHeader("Allow", "GET, HEAD");
  ctx.Raw(405, std::string(kMethodNotAllowed), "text/plain");
}

}  // namespace http
