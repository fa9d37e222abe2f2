// The standard log and the plain standard-output lines.
//
// The standard log goes to standard error; every line starts with the local
// date and time ("2024/05/01 13:45:09 ") and is written whole, so lines from
// concurrent requests never mix. Messages are composed by the caller (with
// fmt) in the form each call site needs; a trailing newline in the message is
// not doubled.
//
// Standard output carries a few plain lines (no date) and the statement trace.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace logging {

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

}  // namespace logging
