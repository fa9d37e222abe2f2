// One WebSocket connection of the live feed.
//
// The plain HTTP session hands over its socket and the parsed upgrade
// request; from then on this object owns the socket, its timers and its
// send queue, all touched only on the I/O thread. The protocol:
// - authentication by the upgrade's Authorization header or, failing that,
//   by a first text frame {"type":"auth","token":…,"since":n} within the
//   auth time-out; a bad or missing token closes with 1008 and a reason;
// - a resume point from that frame's "since" or the URL's ?since=;
// - a ping every ping interval; two unanswered pings drop the connection;
// - frames queue up to the queue bound; past it the queue is dropped and
//   the connection closed with 1013.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <unordered_set>

#include "http/live_feed.hpp"
#include "http/request_reader.hpp"
#include "metrics/http_metrics.hpp"

namespace http {

// True for a GET request that asks for a WebSocket upgrade (the router
// tells whether its path serves a live feed).
bool IsLiveUpgrade(const BeastRequest& request);

// The resume point in a target such as "/ws?since=42" (percent escapes
// decoded): nothing when the query has no since, an error when its value is
// not a whole number >= 0.
common::Result<std::optional<std::int64_t>> SinceFromTarget(std::string_view target);

// True for a Sec-WebSocket-Key header value that is 16 bytes in base64;
// any other is answered 400 before the upgrade.
bool IsWebSocketKey(std::string_view key);

// The live connections of a server, touched on its I/O thread only.
using LiveConnections = std::unordered_set<LiveSink*>;

// Takes over `socket` and answers the upgrade `request`; the connection is
// counted in `counts`, listed in `open` and holds `place` (its share of
// the server's connection cap) while it lasts.
void StartLiveSession(boost::asio::ip::tcp::socket socket, BeastRequest request, LiveFeed& feed,
                      metrics::HttpMetrics& counts, LiveConnections& open,
                      std::shared_ptr<void> place);
// Closes every connection of `open` with 1001 (the server stops).
void CloseLiveConnections(const LiveConnections& open);

}  // namespace http
