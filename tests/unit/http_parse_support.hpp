// One whole request parsed from bytes the way a session reads it: the same
// header scan, parser limits, body limit and read-error statuses, without a
// socket. For the request-reading tests only.
#pragma once

#include <exception>
#include <optional>
#include <string_view>

#include "http/request_reader.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http_test {

// status: 0 with the request on success, the status of the answer on a
// refusal, -1 when the bytes end too early.
struct ParseOutcome {
  int status = 0;
  std::optional<http::Request> request;
};

namespace detail {

inline ParseOutcome ParseWhole(std::string_view bytes, const http::ServerOptions& options,
                               const http::Router* router) {
  namespace bhttp = boost::beast::http;
  ParseOutcome out;
  http::HeaderScan scan(options.max_header_bytes);
  const auto verdict = scan.Scan(bytes);
  if (verdict == http::HeaderScan::Verdict::kMore) {
    out.status = -1;
    return out;
  }
  if (verdict != http::HeaderScan::Verdict::kComplete) {
    out.status = http::StatusForScan(verdict);
    return out;
  }
  http::RequestParser parser;
  const std::size_t body_limit =
      router == nullptr ? options.max_body_bytes
                        : http::BodyLimitFor(scan.RequestLine(bytes), *router, options);
  http::ConfigureParser(parser, options, body_limit);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  while (!ec && !parser.is_done() && used < bytes.size()) {
    bytes.remove_prefix(used);
    used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
    out.status = -1;
    return out;
  }
  if (ec) {
    const int status = http::StatusForReadError(ec);
    out.status = status == 0 ? -1 : status;
    return out;
  }
  out.request = http::ToRequest(parser.release(), "fuzz");
  if (!out.request) out.status = 400;
  return out;
}

}  // namespace detail

// With a router, the body limit is the route's own, as in a session.
inline ParseOutcome ParseRequest(std::string_view bytes, const http::ServerOptions& options,
                                 const http::Router* router = nullptr) {
  try {
    return detail::ParseWhole(bytes, options, router);
  } catch (const std::exception&) {
    // The parser's own storage refused a field (a trailer, say).
    return ParseOutcome{431, std::nullopt};
  }
}

}  // namespace http_test
