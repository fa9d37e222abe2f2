#include "json/bind.hpp"

#include <fmt/format.h>

#include <boost/json/stream_parser.hpp>
#include <limits>

namespace json {
namespace {

// Deep enough for any request record; deeper input is refused rather than
// parsed, which bounds memory and stack use on hostile bodies.
constexpr std::size_t kMaxDepth = 512;

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

}  // namespace

common::Result<boost::json::value> ParseFirstValue(std::string_view body) {
  if (IsBlank(body)) return common::Fail("EOF");
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t used = p.write_some(body.data(), body.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    if (ec == boost::json::error::incomplete) return common::Fail("unexpected EOF");
    std::string shown;
    if (used < body.size()) {
      unsigned char c = static_cast<unsigned char>(body[used]);
      shown = (c >= 0x20 && c < 0x7F) ? fmt::format(" '{}'", static_cast<char>(c))
                                      : fmt::format(" byte 0x{:02x}", c);
    }
    return common::Fail(fmt::format("invalid JSON{} at offset {}: {}", shown, used, ec.message()));
  }
  return p.release();
}

std::string SanitizeUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto cont = [&](size_t k) {
      return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80;
    };
    size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = cont(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok =
          cont(i + 1) && cont(i + 2) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
      len = ok ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned char c1 = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      bool ok = cont(i + 1) && cont(i + 2) && cont(i + 3) && !(c == 0xF0 && c1 < 0x90) &&
                !(c == 0xF4 && c1 > 0x8F);
      len = ok ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace detail {

void Binding::Mismatch(std::string_view record, std::string_view key, std::string_view expected,
                       const boost::json::value& got) {
  if (!first_error.empty()) return;
  first_error = fmt::format("cannot bind {} into member {}.{} of type {}", KindName(got), record,
                            key, expected);
}

void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) return b.Mismatch(record, key, "string", v);
  const auto& s = v.get_string();
  out = SanitizeUtf8(std::string_view(s.data(), s.size()));
}

void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, std::int8_t& out) {
  if (v.is_null()) return;
  constexpr auto lo = std::numeric_limits<std::int8_t>::min();
  constexpr auto hi = std::numeric_limits<std::int8_t>::max();
  if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
    out = static_cast<std::int8_t>(v.get_int64());
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<std::int8_t>(v.get_uint64());
  } else {
    b.Mismatch(record, key, "int8", v);
  }
}

void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, common::Time& out) {
  if (v.is_null()) return;
  if (!v.is_string()) return b.Mismatch(record, key, "time", v);
  const auto& s = v.get_string();
  auto t = common::ParseRfc3339(std::string_view(s.data(), s.size()));
  if (!t) return b.Mismatch(record, key, "time", v);
  out = *t;
}

void BindValue(Binding& b, std::string_view record, std::string_view key,
               const boost::json::value& v, common::NullTime& out) {
  if (v.is_null()) return;
  if (!v.is_object()) return b.Mismatch(record, key, "NullTime", v);
  for (const auto& m : v.get_object()) {
    if (KeyEqualFold(m.key(), "Time")) {
      BindValue(b, "NullTime", "Time", m.value(), out.time);
    } else if (KeyEqualFold(m.key(), "Valid")) {
      if (m.value().is_bool()) {
        out.valid = m.value().get_bool();
      } else if (!m.value().is_null()) {
        b.Mismatch("NullTime", "Valid", "bool", m.value());
      }
    }
  }
}

std::string TopLevelMismatch(std::string_view record, const boost::json::value& v) {
  return fmt::format("cannot bind {} into {}", KindName(v), record);
}

}  // namespace detail
}  // namespace json
