#include "http/request_reader.hpp"

#include "http/router.hpp"

namespace http {

namespace bhttp = boost::beast::http;

namespace {

// The decoded path of a request target (origin or absolute form).
std::optional<std::string> DecodedPath(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("//") + 2);
    auto slash = rest.find('/');
    target = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  return PercentDecode(target);
}

}  // namespace

void ConfigureParser(RequestParser& parser, const ServerOptions& options) {
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  parser.body_limit(options.max_body_bytes);
}

std::optional<Request> ToRequest(BeastRequest&& message, std::string client_address) {
  Request request;
  request.method = message.method_string();
  request.target = message.target();
  auto path = DecodedPath(request.target);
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
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  bool http_error = ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category();
  if (http_error && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
      ec != bhttp::error::need_more && ec != bhttp::error::buffer_overflow) {
    return 400;
  }
  return 0;
}

ParseOutcome ParseRequest(std::string_view bytes, const ServerOptions& options) {
  RequestParser parser;
  ConfigureParser(parser, options);
  parser.eager(true);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  while (!ec && !parser.is_done() && used < bytes.size()) {
    bytes.remove_prefix(used);
    used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  }
  ParseOutcome out;
  if (ec == bhttp::error::need_more || (!ec && !parser.is_done())) {
    out.status = -1;
    return out;
  }
  if (ec) {
    int status = StatusForReadError(ec);
    out.status = status == 0 ? -1 : status;
    return out;
  }
  out.request = ToRequest(parser.release(), "fuzz");
  if (!out.request) out.status = 400;
  return out;
}

}  // namespace http
