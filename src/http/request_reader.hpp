// Reading requests: how every parser is configured, how a parsed message
// becomes a Request, and which answer a read failure earns. The server's
// sessions and the fuzz tests share these, so both see the same limits.
#pragma once

#include <boost/beast/http.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/server.hpp"

namespace http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

void ConfigureParser(RequestParser& parser, const ServerOptions& options);

// Empty when the path holds a malformed percent escape.
std::optional<Request> ToRequest(BeastRequest&& message, std::string client_address);

// The answer a failed read earns (400, 413 or 431), or 0 when the
// connection should simply be closed (the peer left or cut the message off).
int StatusForReadError(const boost::beast::error_code& ec);

// Parses one whole request from `bytes`: 0 and the request on success, the
// status of the answer on a refusal, -1 when the bytes end too early.
struct ParseOutcome {
  int status = 0;
  std::optional<Request> request;
};
ParseOutcome ParseRequest(std::string_view bytes, const ServerOptions& options);

}  // namespace http
