/*
 * Checks how the address of the real client is worked out when a connection comes through proxies.
 * One source is a forwarded-for list, believed only as far as the hops in it are trusted; the
 * other is a binary PROXY v2 header in front of the HTTP bytes. The tests for the first build
 * their set of proxies with Trusted, and those for the second put headers together byte by byte
 * with Proxy. The last test covers how an address and port are written as text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/client_address.hpp"

namespace {

namespace ip = boost::asio::ip;
using Verdict = http::ProxyHeader::Verdict;

// ASSERT macros can't be used in a function that returns a value, so a list that fails to parse is
// recorded as a failure and an empty set is returned, which lets the test go on without reading a
// missing value.
http::TrustedProxies Trusted(const std::string& list) {
  auto parsed = http::TrustedProxies::Parse(list);
  EXPECT_TRUE(parsed.has_value()) << list;
  return parsed ? *parsed : http::TrustedProxies();
}

TEST(TrustedProxiesTest, AddressesAndNetworks) {
  // Commas, spaces and both together separate entries. A prefix compares only its leading bits:
  // fd00::/16 takes in fd00:1::5 but not fd01::5, and an address without a prefix matches just
  // itself.
  const auto trusted = Trusted("10.0.0.0/8, 192.168.1.7 fd00::/16,::1");
  struct Case {
    std::string address;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"10.200.3.4", true},
      {"11.0.0.1", false},
      {"192.168.1.7", true},
      {"192.168.1.8", false},
      {"fd00:1::5", true},
      {"fd01::5", false},
      {"::1", true},
      {"::ffff:10.1.1.1", true},  // mapped IPv4 compares as IPv4
      {"::ffff:11.1.1.1", false},
      {"127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted.Contains(ip::make_address(c.address)), c.trusted) << c.address;
  }
  // An empty list is valid and trusts nobody, not even loopback, while a prefix of 0 compares no
  // bits and so takes in every IPv4 address.
  EXPECT_TRUE(Trusted("").Empty());
  EXPECT_FALSE(Trusted("").Contains(ip::make_address("127.0.0.1")));
  EXPECT_TRUE(Trusted("0.0.0.0/0").Contains(ip::make_address("8.8.8.8")));
}

TEST(TrustedProxiesTest, RefusesWhatIsNoAddressOrNetwork) {
  // Prefixes may go up to 32 for IPv4 and 128 for IPv6. In the last row one bad entry refuses the
  // whole list, though the entry before it is fine.
  for (const std::string bad : {"10.0.0.0/33", "::/129", "localhost", "10.0.0/8", "10.0.0.1/",
                                "10.0.0.1/x", "1.2.3.4, nope"}) {
    auto parsed = http::TrustedProxies::Parse(bad);
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_NE(parsed.error().Text().find("TRUSTED_PROXIES"), std::string::npos);
  }
}

TEST(ForwardedClientTest, RightMostAddressNotItselfTrusted) {
  const auto trusted = Trusted("127.0.0.1, 10.0.0.0/8");
  struct Case {
    std::string name, peer, forwarded_for, client;
  };
  const std::vector<Case> cases = {
      {"untrusted peer: header ignored", "203.0.113.9", "198.51.100.1", "203.0.113.9"},
      {"trusted peer, one hop", "127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"forged entries left of the real one", "127.0.0.1", "1.1.1.1, 198.51.100.1", "198.51.100.1"},
      {"trusted hops skipped", "127.0.0.1", "1.1.1.1,198.51.100.1, 10.2.3.4 ,10.0.0.9",
       "198.51.100.1"},
      {"all trusted: the left-most", "127.0.0.1", "10.0.0.1,10.0.0.2", "10.0.0.1"},
      {"no header", "127.0.0.1", "", "127.0.0.1"},
      {"garbage ends the walk at the last hop reached", "127.0.0.1", "198.51.100.1, junk, 10.0.0.3",
       "10.0.0.3"},
      {"garbage at the right end: the peer", "127.0.0.1", "198.51.100.1, 10.0.0.3, junk",
       "127.0.0.1"},
      {"garbage right away", "127.0.0.1", "unknown", "127.0.0.1"},
      {"IPv6 entry", "127.0.0.1", "2001:db8::1", "2001:db8::1"},
      {"mapped peer", "::ffff:127.0.0.1", "198.51.100.2", "198.51.100.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::ForwardedClient(ip::make_address(c.peer), c.forwarded_for, trusted).to_string(),
              c.client)
        << c.name;
  }
}

// A PROXY v2 header: signature, version/command, family/transport, length,
// then `block`.
std::string Proxy(unsigned char ver_cmd, unsigned char fam, const std::string& block) {
  // The length is given because the signature contains a zero byte; without it the string would
  // end after four bytes.
  std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
  h += static_cast<char>(ver_cmd);
  h += static_cast<char>(fam);
  // The length goes high byte first: a block of 216 bytes is written as 0x00 0xD8.
  h += static_cast<char>(block.size() >> 8);
  h += static_cast<char>(block.size() & 0xFF);
  return h + block;
}

// Source 198.51.100.7:4660, destination 10.0.0.1:80.
const std::string kV4Block("\xC6\x33\x64\x07\x0A\x00\x00\x01\x12\x34\x00\x50", 12);

// The block holds 16 bytes of source address, 16 of destination, then two bytes for each port. The
// destination and its port stay zero, as the test reads only the source.
std::string V6Block() {
  std::string b(36, '\0');
  b[0] = '\x20', b[1] = '\x01', b[2] = '\x0d', b[3] = '\xb8', b[15] = '\x05';  // 2001:db8::5
  b[32] = '\x01', b[33] = '\xBB';                                              // port 443
  return b;
}

TEST(ProxyHeaderTest, Verdicts) {
  // 0x21 is version 2 with the PROXY command, and 0x11 is TCP over IPv4. The whole header has 16 +
  // 12 = 28 bytes, so the cuts at 7, 14 and 20 below end inside the signature, the fixed part and
  // the addresses.
  const std::string v4 = Proxy(0x21, 0x11, kV4Block);
  struct Case {
    std::string name, bytes;
    Verdict verdict;
    std::string source;  // empty: none
    unsigned port = 0;
  };
  // Bytes that could still become a header give kMore, and the first byte that differs settles on
  // kNone, as the G in "\r\nGET" does. The last row sends 16 bytes that announce a block of 2000:
  // it must be malformed at once instead of waiting for the rest.
  const std::vector<Case> cases = {
      {"plain HTTP", "GET / HTTP/1.1\r\n", Verdict::kNone, ""},
      {"blank line first", "\r\nGET", Verdict::kNone, ""},
      {"nothing yet", "", Verdict::kMore, ""},
      {"part of the signature", v4.substr(0, 7), Verdict::kMore, ""},
      {"fixed part cut off", v4.substr(0, 14), Verdict::kMore, ""},
      {"addresses cut off", v4.substr(0, 20), Verdict::kMore, ""},
      {"TCP over IPv4", v4, Verdict::kComplete, "198.51.100.7", 4660},
      {"HTTP bytes after it", v4 + "GET / HTTP/1.1\r\n", Verdict::kComplete, "198.51.100.7", 4660},
      {"TCP over IPv6", Proxy(0x21, 0x21, V6Block()), Verdict::kComplete, "2001:db8::5", 443},
      {"extensions after the addresses",
       Proxy(0x21, 0x11, kV4Block + std::string("\x04\x00\x01x", 4)), Verdict::kComplete,
       "198.51.100.7", 4660},
      {"LOCAL: the peer stays", Proxy(0x20, 0x00, ""), Verdict::kComplete, ""},
      {"LOCAL with addresses", Proxy(0x20, 0x11, kV4Block), Verdict::kComplete, ""},
      {"unspecified family", Proxy(0x21, 0x00, ""), Verdict::kComplete, ""},
      {"unix sockets", Proxy(0x21, 0x31, std::string(216, '\0')), Verdict::kComplete, ""},
      {"version 1 after the signature", Proxy(0x11, 0x11, kV4Block), Verdict::kMalformed, ""},
      {"unknown command", Proxy(0x22, 0x11, kV4Block), Verdict::kMalformed, ""},
      {"unknown family", Proxy(0x21, 0x41, kV4Block), Verdict::kMalformed, ""},
      {"unknown transport", Proxy(0x21, 0x13, kV4Block), Verdict::kMalformed, ""},
      {"IPv4 block too short", Proxy(0x21, 0x11, kV4Block.substr(0, 8)), Verdict::kMalformed, ""},
      {"IPv6 block too short", Proxy(0x21, 0x21, kV4Block), Verdict::kMalformed, ""},
      {"length past the bound", Proxy(0x21, 0x11, std::string(2000, '\0')).substr(0, 16),
       Verdict::kMalformed, ""},
  };
  for (const auto& c : cases) {
    const auto h = http::ParseProxyHeader(c.bytes);
    EXPECT_EQ(h.verdict, c.verdict) << c.name;
    if (c.verdict != Verdict::kComplete) continue;
    // The size covers the header alone, extensions included, so the caller knows where HTTP
    // begins. The row with HTTP bytes after it is picked out by its name, so renaming it means
    // changing this line too.
    EXPECT_EQ(h.size, c.name == "HTTP bytes after it" ? v4.size() : c.bytes.size()) << c.name;
    // A complete header may carry no source, as with LOCAL or unix sockets; the address of the
    // peer then stays in use.
    EXPECT_EQ(h.source.has_value(), !c.source.empty()) << c.name;
    if (h.source) {
      EXPECT_EQ(h.source->to_string(), c.source) << c.name;
      EXPECT_EQ(h.source_port, c.port) << c.name;
    }
  }
}

TEST(ProxyHeaderTest, AddressText) {
  // IPv6 addresses get brackets so that the colon before the port can be told from those in the
  // address, and mapped IPv4 addresses are written as plain IPv4.
  EXPECT_EQ(http::AddressText(ip::make_address("198.51.100.7"), 4660), "198.51.100.7:4660");
  EXPECT_EQ(http::AddressText(ip::make_address("2001:db8::5"), 443), "[2001:db8::5]:443");
  EXPECT_EQ(http::AddressText(ip::make_address("::ffff:127.0.0.2"), 80), "127.0.0.2:80");
}

}  // namespace
