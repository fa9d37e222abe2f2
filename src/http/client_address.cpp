/*
 * Works out the client's address from what a connection or its headers claim. Parse builds the
 * list of networks that Contains checks, and ForwardedClient asks Contains at each hop before it
 * believes the next entry. ParseProxyHeader works on the bytes received so far, keeps no state and
 * can be called again with a longer buffer. Addresses pass through Unmapped on the way in, so that
 * IPv4 has one form wherever two are compared.
 */
#include "http/client_address.hpp"

#include <algorithm>
#include <array>

#include "text/decimal.hpp"

namespace http {

namespace ip = boost::asio::ip;

namespace {

// The length is given because the signature holds a NUL byte, at which a plain literal conversion
// would stop after four characters.
constexpr std::string_view kProxySignature{"\r\n\r\n\0\r\nQUIT\n", 12};
// The 12 signature bytes, then one for version and command, one for family and transport, and two
// for the length.
constexpr std::size_t kProxyFixedBytes = 16;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(address);
}

// Whether the first `prefix` bits of two byte strings of one length agree.
template <std::size_t N>
bool SamePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    // A prefix of 20 compares two bytes under 0xFF and the third under 0xF0 (0xFF << 4, cut to a
    // byte), then stops. A prefix of 0 compares nothing and matches every address of the family.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

// Network byte order, high byte first: 0x1F 0x90 is 8080.
std::uint16_t Port(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The source of a PROXY command's address block for `family` (1: IPv4,
// 2: IPv6); false when the block is too short for it.
bool ReadSource(ProxyHeader& h, unsigned family, const unsigned char* block, std::size_t size) {
  if (family == 1) {
    // Two 4-byte addresses and two 2-byte ports; the source port follows both addresses, at offset
    // 8. For IPv6 the same layout takes 36 bytes, with the port at 32.
    if (size < 12) return false;
    ip::address_v4::bytes_type b;
    std::copy(block, block + 4, b.begin());
    h.source = ip::address_v4(b);
    h.source_port = Port(block + 8);
  } else {
    if (size < 36) return false;
    ip::address_v6::bytes_type b;
    std::copy(block, block + 16, b.begin());
    h.source = Unmapped(ip::address_v6(b));
    h.source_port = Port(block + 32);
  }
  return true;
}

}  // namespace

ip::address Unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

common::Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const std::size_t end = list.find_first_of(", \t");
    std::string_view entry = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    // A comma followed by a blank leaves an empty entry between them.
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    auto address = ParseAddress(entry.substr(0, slash));
    const unsigned bits = address && address->is_v4() ? 32 : 128;
    std::optional<unsigned> prefix = bits;
    if (slash != std::string_view::npos)
      prefix = text::ParseDecimal<unsigned>(entry.substr(slash + 1));
    // The limit follows the address after unmapping: 32 for IPv4, 128 for IPv6. Bits set beyond
    // the prefix are accepted, since SamePrefix ignores them.
    if (!address || !prefix || *prefix > bits) {
      return common::Fail(
          "TRUSTED_PROXIES must list addresses or networks such as 10.0.0.0/8, not \"" +
          std::string(entry) + "\"");
    }
    out.networks_.push_back({*address, *prefix});
  }
  return out;
}

bool TrustedProxies::Contains(const ip::address& address) const {
  const ip::address a = Unmapped(address);
  for (const auto& n : networks_) {
    if (a.is_v4() && n.address.is_v4() &&
        SamePrefix(a.to_v4().to_bytes(), n.address.to_v4().to_bytes(), n.prefix)) {
      return true;
    }
    if (a.is_v6() && n.address.is_v6() &&
        SamePrefix(a.to_v6().to_bytes(), n.address.to_v6().to_bytes(), n.prefix)) {
      return true;
    }
  }
  return false;
}

ip::address ForwardedClient(const ip::address& peer, std::string_view forwarded_for,
                            const TrustedProxies& trusted) {
  ip::address hop = Unmapped(peer);
  // The list is read from the right because each proxy appends the peer it saw, while entries
  // further left may be the client's own invention. With "c, b, a", where the peer and a are
  // trusted and b is not, the hop goes from the peer to a to b and stops; c is never read. If all
  // hops are trusted, the leftmost entry is the result.
  while (trusted.Contains(hop) && !forwarded_for.empty()) {
    const std::size_t comma = forwarded_for.rfind(',');
    const std::string_view entry = TrimBlanks(
        comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1));
    forwarded_for =
        comma == std::string_view::npos ? std::string_view() : forwarded_for.substr(0, comma);
    auto next = ParseAddress(entry);
    if (!next) break;
    hop = *next;
  }
  return hop;
}

ProxyHeader ParseProxyHeader(std::string_view bytes) {
  ProxyHeader h;
  // Only the bytes at hand are compared, so a lone "\r" or an empty buffer asks for more, while
  // "G" is ruled out at once.
  const std::size_t n = std::min(bytes.size(), kProxySignature.size());
  if (bytes.substr(0, n) != kProxySignature.substr(0, n)) {
    h.verdict = ProxyHeader::Verdict::kNone;
    return h;
  }
  if (bytes.size() < kProxyFixedBytes) return h;  // kMore
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned version = p[12] >> 4, command = p[12] & 0x0F;
  const unsigned family = p[13] >> 4, transport = p[13] & 0x0F;
  const std::size_t length = static_cast<std::size_t>(p[14]) << 8 | p[15];
  // Set ahead of the checks, so each early return below reports a malformed header unless it sets
  // another verdict.
  h.verdict = ProxyHeader::Verdict::kMalformed;
  if (version != 2 || command > 1 || family > 3 || transport > 2) return h;
  // Must come before the wait for more bytes, or a header announcing up to 65535 bytes would make
  // the caller buffer them all.
  if (kProxyFixedBytes + length > kMaxProxyHeaderBytes) return h;
  if (bytes.size() < kProxyFixedBytes + length) {
    h.verdict = ProxyHeader::Verdict::kMore;
    return h;
  }
  // LOCAL (the proxy's own connection, such as a health check) and
  // unspecified or local-socket sources leave the peer as the client.
  const bool names_source = command == 1 && (family == 1 || family == 2) && transport != 0;
  // ReadSource checks only the announced length; the check above has made sure that many bytes are
  // present.
  if (names_source && !ReadSource(h, family, p + kProxyFixedBytes, length)) return h;
  h.verdict = ProxyHeader::Verdict::kComplete;
  // Counts the whole announced block, so extensions after the addresses are skipped too: a length
  // of 12 gives 28.
  h.size = kProxyFixedBytes + length;
  return h;
}

std::string AddressText(const ip::address& address, std::uint16_t port) {
  const ip::address a = Unmapped(address);
  // Built by appending: GCC 12 warns falsely (-Wrestrict) on "[" + string.
  const std::string host = a.to_string();
  std::string text;
  // Room for two brackets, the colon and a port of up to five digits.
  text.reserve(host.size() + 8);
  if (a.is_v6()) text += '[';
  text += host;
  if (a.is_v6()) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

}  // namespace http
