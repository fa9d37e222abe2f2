// The texts of the database layer: the statement trace's lines, its log
// lines, and the texts of its own errors (which the store wraps and the log
// shows).
//
// These texts are part of the service's contract with the people and
// programs that read its log and standard output, which search for them as
// they are, colour escapes and blanks included. Do not change or "correct"
// any of them. A new text may be added; an existing one stays exactly as it
// is.
//
// Texts with "{}" are format strings for fmt; the rest are used as they are.
#pragma once

#include <string_view>

namespace db {

// ---- Errors of the connection and the session.
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kServerSentNoVersion = "server sent no version";
inline constexpr std::string_view kTransactionLostConnection = "transaction lost its connection";
// A statement given another number of values than it has markers.
inline constexpr std::string_view kParamCountFormat = "statement takes {} values, {} were given";
// A server's error: with and without its SQL state.
inline constexpr std::string_view kServerErrorWithStateFormat = "Error {} ({}): {}";
inline constexpr std::string_view kServerErrorFormat = "Error {}: {}";

// ---- Log lines.
inline constexpr std::string_view kLogDatabaseCreated = "Database created";
inline constexpr std::string_view kOpenFailedFormat = "failed to initialize database, got error {}";

// ---- The statement trace: colours, and each entry's lines after its time
// stamp.
inline constexpr std::string_view kReset = "\033[0m";
inline constexpr std::string_view kRed = "\033[31m";
inline constexpr std::string_view kGreen = "\033[32m";
inline constexpr std::string_view kYellow = "\033[33m";
inline constexpr std::string_view kMagenta = "\033[35m";
inline constexpr std::string_view kRedBold = "\033[31;1m";
inline constexpr std::string_view kYellowBold = "\033[33;1m";
inline constexpr std::string_view kBlueBold = "\033[34;1m";
inline constexpr std::string_view kMagentaBold = "\033[35;1m";
// An entry: a blank line, then the stamp and the body.
inline constexpr std::string_view kEntryFormat = "\r\n{} {}\n";
// A failed statement: location, error, then time, rows and the statement.
inline constexpr std::string_view kFailureFormat = "{}{} {}{}\n{}{}[{:.3f}ms] {}[rows:{}]{} {}";
// A slow statement: location and threshold, then time, rows and the statement.
inline constexpr std::string_view kSlowFormat =
    "{}{} {}SLOW SQL >= {}ms\n{}{}[{:.3f}ms] {}[rows:{}]{} {}{}";
// A database that could not be opened: location, then the message.
inline constexpr std::string_view kOpenFailureFormat = "{}{}\n{}{}[error] {}{}";
// How values and row counts are shown in a statement.
inline constexpr std::string_view kSecretValue = "'***'";
inline constexpr std::string_view kNullValue = "NULL";
inline constexpr std::string_view kNoRowCount = "-";

}  // namespace db
