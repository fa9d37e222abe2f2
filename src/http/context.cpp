/*
 * Gives a handler its view of the request and collects its answer. The body writers all end in
 * WriteBody, which settles the status through FixStatus; from then on the fixed_ flag keeps that
 * status against later calls. The readers return views rather than copies, so their results must
 * not outlive the request data they point into.
 */
#include "http/context.hpp"

#include "json/writer.hpp"
#include "text/ascii.hpp"
#include "text/json_string.hpp"

namespace http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view Context::Header(std::string_view name) const {
  for (const auto& h : request_.headers) {
    // The first header of that name wins; a missing one and an empty one both read as empty text.
    if (text::EqualsIgnoringAsciiCase(h.name, name)) return Trim(h.value);
  }
  return {};
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

// The first call wins, unlike Status, which may be called repeatedly and leaves the code open for
// the body writer to replace.
void Context::FixStatus(int code) {
  if (fixed_) return;
  answer_.status = code;
  fixed_ = true;
}

void Context::Status(int code) {
  if (!fixed_) answer_.status = code;
}

void Context::WriteBody(int code, std::string body, std::string_view content_type) {
  // Once the status is fixed, a body still replaces the earlier one, but its own code and content
  // type are dropped. After FixStatus(400), Json(200, body) answers 400 with that body.
  if (fixed_) {
    // The status line was already decided by a failed binding.
    content_type = kBoundFailedContentType;
  } else {
    FixStatus(code);
  }
  answer_.body = std::move(body);
  answer_.content_type = content_type;
}

void Context::Text(int code, std::string_view text) {
  // The text is sent as a JSON string, quotes included, not as plain text.
  WriteBody(code, text::JsonQuote(text), kJsonContentType);
}

void Context::Error(int code, std::string_view text) {
  WriteBody(code, json::SingleMember("error", text), kJsonContentType);
}

void Context::Message(int code, std::string_view text) {
  WriteBody(code, json::SingleMember("message", text), kJsonContentType);
}

void Context::Json(int code, std::string body) {
  WriteBody(code, std::move(body), kJsonContentType);
}

void Context::JsonStream(int code, std::shared_ptr<ChunkSource> source) {
  // Settles status and content type by the same rules as any body; the body itself stays empty
  // because the content comes from the source.
  WriteBody(code, std::string(), kJsonContentType);
  answer_.stream = std::move(source);
}

std::optional<std::string_view> Context::Query(std::string_view name) const {
  std::string_view target = request_.target;
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos)
    rest = rest.substr(0, hash);
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    // The first match wins and nothing is percent-decoded. For "?a=1&b", "a" gives "1", "b" gives
    // an empty text and "c" gives nullopt, so callers can tell an empty parameter from an absent
    // one.
    if (key == name) return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
  }
  return std::nullopt;
}

void Context::Raw(int code, std::string body, std::string_view content_type) {
  WriteBody(code, std::move(body), content_type);
}

}  // namespace http
