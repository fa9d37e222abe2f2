// Opening a listening socket, shared by the public server and the admin
// listener, and the pause an acceptor takes after a failed accept.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace http {

// After a failed accept (out of descriptors, say) an acceptor waits this
// long before it tries again, instead of spinning on the failure while the
// connections that hold the descriptors make no progress.
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// Opens `acceptor`, binds it to `endpoint` (with SO_REUSEADDR) and listens.
// An unspecified IPv6 endpoint also takes IPv4 connections, and becomes the
// IPv4 one where IPv6 is not available. Errors read "listen tcp <where>:
// <step>: <reason>".
common::Status OpenListener(boost::asio::ip::tcp::acceptor& acceptor,
                            boost::asio::ip::tcp::endpoint endpoint, std::string_view where);

}  // namespace http
