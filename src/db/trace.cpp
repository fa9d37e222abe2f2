/*
 * Turns failed or slow statements, and a database that did not open, into coloured entries on
 * standard output. Each Trace function fills one format with the source location, the error or
 * threshold and the rendered statement, then hands the body to Emit, which puts the time stamp
 * before it. None of them compares times: whether a statement was slow is decided by the caller.
 */
#include "db/trace.hpp"

#include <fmt/format.h>

#include "db/texts.hpp"
#include "log/log.hpp"

namespace db {
namespace {

// "src/store/users.cpp:42": the path from the source root on.
std::string Location(const std::source_location& where) {
  std::string_view file = where.file_name();
  // The last match counts, so "/home/src/app/src/db/x.cpp" gives "src/db/x.cpp"; the + 1 drops
  // only the leading slash, and a path without a match stays whole.
  auto pos = file.rfind("/src/");
  if (pos != std::string_view::npos) file.remove_prefix(pos + 1);
  return fmt::format("{}:{}", file, where.line());
}

// `text` between single quotes.
std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  out += text;
  out += '\'';
  return out;
}

std::string ValueText(const Param& p) {
  // Comes before the value is looked at, so even a secret NULL shows as the mask.
  if (p.secret) return std::string(kSecretValue);
  const Value& v = p.value;
  if (std::holds_alternative<std::monostate>(v)) return std::string(kNullValue);
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) {
    // Values mostly come from clients: escaped and cut, so that a value can
    // neither write its own trace lines nor flood standard output.
    std::string out = "'";
    // Cutting comes before quotes are doubled, so the cut cannot split a doubled pair.
    for (char c : logging::Clip(*s)) {
      if (c == '\'') out += '\'';
      out += c;
    }
    out += '\'';
    return out;
  }
  if (const auto* t = std::get_if<common::Time>(&v))
    return Quoted(common::LocalDateTimeText(*t, ' '));
  if (const auto* d = std::get_if<common::Date>(&v)) return Quoted(common::DateText(*d));
  return "?";
}

std::string RowsText(std::optional<std::uint64_t> rows) {
  return rows ? std::to_string(*rows) : std::string(kNoRowCount);
}

void Emit(std::string_view body) {
  logging::Stdout(fmt::format(kEntryFormat, common::LogStamp(), body));
}

}  // namespace

std::string RenderStatement(std::string_view sql, std::span<const Param> params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 16);
  size_t next = 0;
  for (char c : sql) {
    // Inserted text is not scanned again, so a "?" inside a value uses up no parameter; markers
    // beyond the last value stay as they are.
    if (c == '?' && next < params.size()) {
      out += ValueText(params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

void TraceFailure(const std::source_location& where, const common::Error& error, double elapsed_ms,
                  std::optional<std::uint64_t> rows, std::string_view sql,
                  std::span<const Param> params) {
  // Colours are ordinary arguments here, so their order must follow the placeholders of the
  // format; 12.3456 ms prints as "[12.346ms]".
  Emit(fmt::format(kFailureFormat, kRedBold, Location(where), kMagentaBold,
                   logging::Clip(error.Text()), kReset, kYellow, elapsed_ms, kBlueBold,
                   RowsText(rows), kReset, RenderStatement(sql, params)));
}

void TraceSlow(const std::source_location& where, double elapsed_ms,
               std::optional<std::uint64_t> rows, std::string_view sql,
               std::span<const Param> params) {
  Emit(fmt::format(kSlowFormat, kGreen, Location(where), kYellow, kSlowStatement.count(), kReset,
                   kRedBold, elapsed_ms, kYellow, RowsText(rows), kMagenta,
                   RenderStatement(sql, params), kReset));
}

void TraceOpenFailure(const std::source_location& where, std::string_view message) {
  Emit(fmt::format(kOpenFailureFormat, kMagenta, Location(where), kReset, kRed, kReset,
                   logging::Clip(message)));
}

}  // namespace db
