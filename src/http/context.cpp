#include "http/context.hpp"

#include "json/writer.hpp"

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
    if (json::KeyEqualFold(h.name, name)) return Trim(h.value);
  }
  return {};
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

void Context::FixStatus(int code) {
  if (fixed_) return;
  answer_.status = code;
  fixed_ = true;
}

void Context::Status(int code) {
  if (!fixed_) answer_.status = code;
}

void Context::WriteBody(int code, std::string body, std::string_view content_type) {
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
  WriteBody(code, json::Quote(text), kJsonContentType);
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

void Context::Raw(int code, std::string body, std::string_view content_type) {
  WriteBody(code, std::move(body), content_type);
}

}  // namespace http
