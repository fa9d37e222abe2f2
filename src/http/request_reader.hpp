// Reading requests: how every parser is configured, how a parsed message
// becomes a Request, and which answer a read failure earns. The server's
// sessions and the request-reading tests share these, so both see the same
// limits.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/context.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Watches a header block as its bytes arrive, before the parser sees it, so
// that over-long lines are refused with their own status instead of reaching
// the parser (whose field storage throws on values near 64 KiB). Lines end at
// "\n"; a line that begins with a blank continues the field before it.
class HeaderScan {
 public:
  enum class Verdict { kMore, kComplete, kTargetTooLong, kFieldTooLong, kBlockTooLarge };

  explicit HeaderScan(std::size_t max_block) : max_block_(max_block) {}
  // `buffered` starts at the first byte of the request and only grows
  // between calls; bytes already looked at are not scanned again.
  Verdict Scan(std::string_view buffered);
  // The request line without its line ending; set once kComplete.
  std::string_view RequestLine(std::string_view buffered) const {
    return buffered.substr(0, request_line_);
  }
  // Bytes of the whole header block; set once kComplete.
  std::size_t BlockSize() const { return scanned_; }

 private:
  std::size_t max_block_;
  std::size_t scanned_ = 0;     // bytes looked at
  std::size_t line_start_ = 0;  // where the current line began
  std::size_t field_ = 0;       // bytes of the last complete field line(s)
  std::size_t carry_ = 0;       // bytes the current line continues from
  std::size_t request_line_ = 0;
  bool first_line_ = true;
};

// The limit for the body of the request whose request line is given: its
// route's own limit, at most the server's.
std::size_t BodyLimitFor(std::string_view request_line, const Router& router,
                         const ServerOptions& options);

void ConfigureParser(RequestParser& parser, const ServerOptions& options, std::size_t body_limit);

// The path of a request target (origin or absolute form) with its query,
// undecoded; the scheme and host of an absolute form are dropped.
std::string_view PathAndQuery(std::string_view target);

// Empty when the path holds a malformed percent escape.
std::optional<Request> ToRequest(BeastRequest&& message, std::string client_address);

// The answer a failed read earns (400, 413 or 431), or 0 when the
// connection should simply be closed (the peer left or cut the message off).
int StatusForReadError(const boost::beast::error_code& ec);
// The answer a refused header block earns: 414 or 431 (0 for the others).
int StatusForScan(HeaderScan::Verdict verdict);

}  // namespace http
