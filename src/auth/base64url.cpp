/*
 * Turns bytes into unpadded base64url text and back. Both directions rest on one alphabet: the
 * encoder indexes it directly, and the decoder looks characters up in a reverse table built from
 * it at compile time, so the two cannot disagree. Neither keeps state between calls.
 */
#include "auth/base64url.hpp"

#include <array>
#include <cstdint>

namespace auth {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The decoding table's entry for a byte outside the alphabet.
constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> t{};
  // Zero cannot mark a gap, since it is the value of 'A'; the marker lies above the largest value,
  // 63.
  for (auto& v : t) v = kNotInAlphabet;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

common::Error IllegalAt(std::size_t offset) {
  return common::Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  // Rounds 4n/3 up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
    out.push_back(kAlphabet[v & 0x3f]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The byte sits at the top of the 24 bits, so its last two bits are followed by zeros: 0xFF
    // becomes "_w".
    const std::uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 0x3f]);
    out.push_back(kAlphabet[(v >> 12) & 0x3f]);
    out.push_back(kAlphabet[(v >> 6) & 0x3f]);
  }
  return out;
}

common::Result<std::string> Base64UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = kDecode[static_cast<unsigned char>(text[i])];
    if (v == kNotInAlphabet) return common::Fail(IllegalAt(i));
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
      // Keeps just the bits not yet written, so the accumulator never grows past 12 bits, however
      // long the text is.
      acc &= (1u << bits) - 1;
    }
  }
  // One character alone carries only six bits: not even a single byte.
  if (text.size() % 4 == 1) return common::Fail(IllegalAt(text.size() - 1));
  return out;
}

}  // namespace auth
