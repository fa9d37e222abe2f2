// The standard log and the plain standard-output lines.
//
// The standard log goes to standard error; every line starts with the local
// date and time ("2024/05/01 13:45:09 ") and is written whole, so lines from
// concurrent requests never mix. Messages are composed by the caller (with
// fmt) in the form each call site needs; a trailing newline in the message is
// not doubled.
//
// Log lines often carry text a client sent (names, paths, bodies). So that a
// client can neither forge lines nor send terminal control codes nor flood
// the log, every message has its control characters written as visible
// escapes ("\n", "\x1b") and is cut after kLineLimit bytes with a marker
// naming how many bytes were left out. Call sites that put a client value
// inside a longer message pass it through Clip() first, which does the same
// to that value alone at kValueLimit.
//
// Standard output carries a few plain lines (no date) and the statement trace.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::size_t kValueLimit = 1024;
inline constexpr std::size_t kLineLimit = 4 * kValueLimit;

// `text` with control characters escaped, cut after `limit` bytes (never
// inside a UTF-8 sequence) with "…[N more bytes]" appended.
std::string Clip(std::string_view text, std::size_t limit = kValueLimit);

// One line on the standard log.
void Print(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// Raw text on standard output, written whole and flushed.
void Stdout(std::string_view text);
// One plain line on standard output.
void StdoutLine(std::string_view line);

// Logs `message`, flushes both streams and ends the process at once with
// `status`, running no destructors: for a stop that must not wait on a
// thread blocked elsewhere (on a hung database, say).
[[noreturn]] void PrintAndExit(std::string_view message, int status);

}  // namespace logging
