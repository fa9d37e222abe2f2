/*
 * Takes an acceptor through open, options, bind and listen in that order, and returns at the first
 * step whose failure counts, naming that step in the error.
 */
#include "http/listener.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

common::Status OpenListener(tcp::acceptor& acceptor, tcp::endpoint endpoint,
                            std::string_view where) {
  auto fail = [&](std::string_view step, const boost::system::error_code& ec) {
    return common::Fail(fmt::format("listen tcp {}: {}: {}", where, step, ec.message()));
  };
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  const bool any_v6 = endpoint.address().is_v6() && endpoint.address().is_unspecified();
  // A failed open of the IPv6 wildcard switches to the IPv4 wildcard on the same port; ec then
  // holds the result of the second attempt.
  if (ec && any_v6) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    acceptor.open(endpoint.protocol(), ec);
  } else if (!ec && any_v6) {
    // Has to precede bind; a failure here is reported as the socket step.
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (ec) return fail("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

}  // namespace http
