// The texts of the live engine: the reasons it gives when it closes a
// connection and its own log lines.
//
// Clients and log readers may compare these byte for byte: do not change an
// existing one. Texts with "{}" are format strings for fmt.
#pragma once

#include <string_view>

namespace live {

// Close reasons.
inline constexpr std::string_view kCloseReasonTryLater = "try again later";
inline constexpr std::string_view kCloseReasonInvalidToken = "invalid token";
inline constexpr std::string_view kCloseReasonAccountGone = "account deleted";
// Log lines of the delivery thread.
inline constexpr std::string_view kLogLiveFailed = "live delivery failed: {}";
inline constexpr std::string_view kLogLiveUnknownFault = "live delivery failed: unknown fault";
inline constexpr std::string_view kLogLiveReadEvents = "live delivery cannot read events: {}";
inline constexpr std::string_view kLogLiveReadMembers = "live delivery cannot read members: {}";
inline constexpr std::string_view kLogLiveReadUsers = "live delivery cannot read users: {}";
inline constexpr std::string_view kLogLiveRemoveOld = "live delivery cannot remove old events: {}";
inline constexpr std::string_view kLogStopDeliveryBlocked =
    "stopping with the live delivery thread blocked";

}  // namespace live
