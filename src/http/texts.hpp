// The texts of the HTTP front: the plain-text bodies of the answers it gives
// by itself, and its log lines.
//
// These texts are part of the service's contract with its clients and with
// the people and programs that read its log: clients and tests compare the
// bodies byte for byte, and log readers search for these lines as they are.
// Do not change or "correct" any of them. A new text may be added; an
// existing one stays exactly as it is.
//
// Texts with "{}" are format strings for fmt; the rest are used as they are.
#pragma once

#include <string_view>

namespace http {

inline constexpr std::string_view kBadRequest = "400 Bad Request";
inline constexpr std::string_view kBadUriEscape = "400 Bad Request: invalid URI escape";
inline constexpr std::string_view kMethodNotAllowed = "405 method not allowed";
inline constexpr std::string_view kRequestTimeout = "408 Request Timeout";
inline constexpr std::string_view kEntityTooLarge = "413 Request Entity Too Large";
inline constexpr std::string_view kUriTooLong = "414 URI Too Long";
inline constexpr std::string_view kHeaderTooLarge = "431 Request Header Fields Too Large";
inline constexpr std::string_view kServiceUnavailable = "503 Service Unavailable";

// Close reasons of the live feed's connections.
inline constexpr std::string_view kCloseReasonTokenExpired = "token expired";
inline constexpr std::string_view kCloseReasonGoingAway = "server stopping";

inline constexpr std::string_view kLogRequestFailed = "{} request {} {} failed: {}";
inline constexpr std::string_view kLogRequestUnknownFault =
    "{} request {} {} failed: unknown fault";
inline constexpr std::string_view kLogAnswerNotHandedBack = "{} could not hand back an answer: {}";
inline constexpr std::string_view kLogAnswerNotWritten = "{} answer {} not written: {}";
inline constexpr std::string_view kLogAnswerCutShort = "answer cut short: {}";
inline constexpr std::string_view kLogConnectionFault = "connection dropped after a fault: {}";
inline constexpr std::string_view kLogConnectionUnknownFault =
    "connection dropped after an unknown fault";
inline constexpr std::string_view kLogStoppingUnfinished = "stopping with {} requests unfinished";

// The web client's folder is missing at start.
inline constexpr std::string_view kLogNoWebRoot =
    "web client folder {} not found; /app/ answers 404";

}  // namespace http
