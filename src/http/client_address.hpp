// Who the client is when the connection comes from a proxy this server
// trusts: the address the proxy says, by a PROXY protocol (version 2)
// header at the start of the connection or by X-Forwarded-For. From any
// other peer neither is believed, and the client is the peer itself.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace http {

// Addresses and networks (CIDR) of trusted proxies. IPv4 peers that reach
// an IPv6 socket as mapped addresses are compared as IPv4.
class TrustedProxies {
 public:
  // A list separated by commas or blanks, each an address ("10.0.0.7",
  // "::1") or a network ("10.0.0.0/8", "fd00::/8"); empty for none. The
  // error names the first entry that is neither.
  static common::Result<TrustedProxies> Parse(std::string_view list);

  bool Empty() const { return networks_.empty(); }
  bool Contains(const boost::asio::ip::address& address) const;

 private:
  struct Network {
    boost::asio::ip::address address;
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// IPv4 for an IPv4-mapped IPv6 address; the address itself otherwise.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The client by X-Forwarded-For: starting from the peer, each hop that is
// a trusted proxy is replaced by the address it forwarded for (the list's
// entries from the right), until a hop that is not trusted; that one is
// the client. An entry that is not an address ends the walk at the hop
// before it. `forwarded_for` holds the header's values joined by commas.
boost::asio::ip::address ForwardedClient(const boost::asio::ip::address& peer,
                                         std::string_view forwarded_for,
                                         const TrustedProxies& trusted);

// The start of a connection, read for a PROXY protocol version 2 header.
struct ProxyHeader {
  enum class Verdict {
    kNone,       // the bytes are not a PROXY header (plain HTTP)
    kMore,       // a header may begin here: more bytes are needed
    kMalformed,  // the signature is there, the rest is not a valid header
    kComplete,
  };
  Verdict verdict = Verdict::kMore;
  std::size_t size = 0;  // kComplete: the header's bytes, to be skipped
  // kComplete: the client's address and port, when the header names one
  // (a PROXY command over TCP or UDP on IPv4 or IPv6; not LOCAL).
  std::optional<boost::asio::ip::address> source;
  std::uint16_t source_port = 0;
};

// Bounds the address block a header may announce: far more than the
// addresses and the usual extensions take.
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + 1024;

ProxyHeader ParseProxyHeader(std::string_view bytes);

// "host:port", or "[v6 host]:port", as client addresses are written.
std::string AddressText(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace http
