// The statement trace on standard output.
//
// An entry is printed for every statement that failed (a first-row read that
// found nothing included) and for every statement that took longer than the
// slow threshold; other statements print nothing. Entries are coloured with
// ANSI escapes and name the source line of the store operation that ran the
// statement. Secret parameters are shown as '***'.
#pragma once

#include <chrono>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "db/value.hpp"

namespace db {

inline constexpr std::chrono::milliseconds kSlowStatement{200};

// The statement with each bound value written in place of its "?".
std::string RenderStatement(std::string_view sql, std::span<const Param> params);

// `rows` empty prints "-".
void TraceFailure(const std::source_location& where, const common::Error& error, double elapsed_ms,
                  std::optional<std::uint64_t> rows, std::string_view sql,
                  std::span<const Param> params);
void TraceSlow(const std::source_location& where, double elapsed_ms,
               std::optional<std::uint64_t> rows, std::string_view sql,
               std::span<const Param> params);
// The entry of a database that could not be opened at start.
void TraceOpenFailure(const std::source_location& where, std::string_view message);

}  // namespace db
