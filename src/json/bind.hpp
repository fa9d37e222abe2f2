// Binding a JSON request body into a request record.
//
// A record describes its members with
//   static constexpr std::string_view kName = "RegisterForm";
//   template <class F> void Fields(F&& f) { f("username", username); ... }
// Binding rules:
// - the body is read as one JSON value; bytes after it are not looked at;
// - the value must be an object (or null, which binds nothing);
// - a key equal to a record key is taken first, otherwise keys are compared
//   without regard to ASCII letter case; unknown keys are ignored; of keys
//   that occur twice the later wins; missing keys and nulls keep the member's
//   empty value;
// - a member of the wrong JSON type fails the binding, but the other members
//   are still filled;
// - invalid UTF-8 inside a text member becomes U+FFFD.
// The returned error text is meant for the log only.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"

namespace json {

// Parses the first JSON value of `body`. Errors: "EOF" for an empty or blank
// body, "unexpected EOF" for a cut-off one, otherwise a text naming what was
// wrong and where.
common::Result<boost::json::value> ParseFirstValue(std::string_view body);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view text);

bool KeyEqualFold(std::string_view a, std::string_view b);

namespace detail {

struct Binding {
  std::string first_error;  // empty while everything bound
  void Mismatch(std::string_view record, std::string_view key, std::string_view expected,
                const boost::json::value& got);
};

void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, std::string& out);
void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, std::int8_t& out);
void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, common::Time& out);
void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, common::NullTime& out);

template <class R>
void BindObject(Binding& b, const boost::json::object& obj, R& record);

template <class R>
requires requires(R r) { R::kName; }
void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, R& out) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    b.Mismatch(record, key, R::kName, v);
    return;
  }
  BindObject(b, v.get_object(), out);
}

template <class R>
void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, std::vector<R>& out) {
  if (v.is_null()) {
    out.clear();
    return;
  }
  if (!v.is_array()) {
    b.Mismatch(record, key, "array", v);
    return;
  }
  const auto& arr = v.get_array();
  out.assign(arr.size(), R{});
  for (size_t i = 0; i < arr.size(); ++i) BindValue(b, record, key, arr[i], out[i]);
}

template <class R>
void BindObject(Binding& b, const boost::json::object& obj, R& record) {
  for (const auto& member : obj) {
    std::string_view key = member.key();
    bool matched = false;
    record.Fields([&](std::string_view name, auto& field) {
      if (!matched && name == key) {
        matched = true;
        BindValue(b, R::kName, name, member.value(), field);
      }
    });
    if (matched) continue;
    record.Fields([&](std::string_view name, auto& field) {
      if (!matched && KeyEqualFold(name, key)) {
        matched = true;
        BindValue(b, R::kName, name, member.value(), field);
      }
    });
  }
}

std::string TopLevelMismatch(std::string_view record, const boost::json::value& v);

}  // namespace detail

template <class R>
common::Status Bind(std::string_view body, R& record) {
  auto parsed = ParseFirstValue(body);
  if (!parsed) return std::unexpected(parsed.error());
  const boost::json::value& v = *parsed;
  if (v.is_null()) return {};
  if (!v.is_object()) return common::Fail(detail::TopLevelMismatch(R::kName, v));
  detail::Binding b;
  detail::BindObject(b, v.get_object(), record);
  if (!b.first_error.empty()) return common::Fail(std::move(b.first_error));
  return {};
}

}  // namespace json
