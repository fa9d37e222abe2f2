/*
 * Screens the raw bytes of a request, sets the parser's limits and turns the parsed message into a
 * Request. HeaderScan runs over the growing buffer until the block is complete; its request line
 * then gives BodyLimitFor the route's limit, which ConfigureParser hands to the parser. Refusals
 * of the scan and errors of the parser are mapped to statuses separately, with 0 meaning that
 * there is no answer to send.
 */
#include "http/request_reader.hpp"

#include <algorithm>

#include "http/router.hpp"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// Room left below kMaxFieldBytes for the parser's own bookkeeping: its field
// storage refuses a name or value of 65,534 bytes or more.
constexpr std::size_t kFieldSlack = 16;

// The target of a request line "METHOD target VERSION".
std::string_view TargetOf(std::string_view line) {
  auto first = line.find(' ');
  if (first == std::string_view::npos) return {};
  // Taking the last space keeps blanks inside the target, so "GET /a b HTTP/1.1" gives "/a b" and
  // its full length is measured.
  auto last = line.rfind(' ');
  if (last == first) return line.substr(first + 1);
  return line.substr(first + 1, last - first - 1);
}

}  // namespace

HeaderScan::Verdict HeaderScan::Scan(std::string_view buffered) {
  // One byte past the limit is looked at so that the check after the loop can tell full from over:
  // with max_block_ 100, 100 unfinished bytes give kMore and 101 give kBlockTooLarge.
  const std::size_t limit = std::min(buffered.size(), max_block_ + 1);
  for (; scanned_ < limit; ++scanned_) {
    char c = buffered[scanned_];
    if (scanned_ == line_start_ && !first_line_) {
      // field_ already includes earlier folds, so lengths add up: a 300-byte field with a 200-byte
      // folded line counts 500, and a third line continues from there.
      carry_ = (c == ' ' || c == '\t') ? field_ : 0;  // a folded line continues its field
    }
    std::size_t line_bytes = scanned_ - line_start_;
    if (c != '\n') {
      // Stops an endless line early; the 64 bytes leave room for the method and version, and the
      // exact target length is checked once the line ends.
      if (first_line_ && line_bytes > kMaxTargetBytes + 64) return Verdict::kTargetTooLong;
      if (!first_line_ && carry_ + line_bytes > kMaxFieldBytes - kFieldSlack) {
        return Verdict::kFieldTooLong;
      }
      continue;
    }
    std::size_t content = line_bytes;
    if (content > 0 && buffered[scanned_ - 1] == '\r') --content;
    if (first_line_) {
      first_line_ = false;
      request_line_ = content;
      if (TargetOf(buffered.substr(0, content)).size() > kMaxTargetBytes) {
        return Verdict::kTargetTooLong;
      }
    } else if (content == 0) {
      // Counts the final newline, so that BlockSize covers it: "GET / HTTP/1.1\r\n\r\n" ends with
      // scanned_ at 18 and request_line_ at 14.
      ++scanned_;
      return Verdict::kComplete;
    } else {
      field_ = carry_ + content;
    }
    line_start_ = scanned_ + 1;
  }
  if (scanned_ > max_block_) return Verdict::kBlockTooLarge;
  return Verdict::kMore;
}

std::size_t BodyLimitFor(std::string_view request_line, const Router& router,
                         const ServerOptions& options) {
  std::string_view method = request_line.substr(0, request_line.find(' '));
  std::string_view target = PathAndQuery(TargetOf(request_line));
  auto path = PercentDecode(target.substr(0, target.find('?')));
  // Looks up the decoded path, as Route does; a malformed escape counts as no own limit and leaves
  // the server's.
  std::size_t own = path ? router.BodyLimit(method, *path) : 0;
  return own == 0 ? options.max_body_bytes : std::min(own, options.max_body_bytes);
}

void ConfigureParser(RequestParser& parser, const ServerOptions& options, std::size_t body_limit) {
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(body_limit);
}

std::string_view PathAndQuery(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("//") + 2);
    auto start = rest.find_first_of("/?");
    if (start == std::string_view::npos) return "/";
    return rest.substr(start);  // "?…" alone when the target has no path
  }
  return target;
}

std::optional<Request> ToRequest(BeastRequest&& message, std::string client_address) {
  Request request;
  request.method = message.method_string();
  request.target = message.target();
  std::string_view target = PathAndQuery(request.target);
  // The query is cut off before decoding, so an escaped "%3F" stays part of the path: "/a%3Fb?c=1"
  // gives "/a?b".
  auto path = PercentDecode(target.substr(0, target.find('?')));
  if (!path) return std::nullopt;
  request.path = std::move(*path);
  request.headers.reserve(8);
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  request.body = std::move(message.body());
  request.client_address = std::move(client_address);
  return request;
}

int StatusForReadError(const boost::beast::error_code& ec) {
  // Both limits share the category tested below and would turn into 400 if they were not picked
  // out first.
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  bool http_error = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
  if (http_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow) {
    return 400;
  }
  return 0;
}

int StatusForScan(HeaderScan::Verdict verdict) {
  switch (verdict) {
    case HeaderScan::Verdict::kTargetTooLong:
      return 414;
    case HeaderScan::Verdict::kFieldTooLong:
    case HeaderScan::Verdict::kBlockTooLarge:
      return 431;
    default:
      return 0;
  }
}

}  // namespace http
