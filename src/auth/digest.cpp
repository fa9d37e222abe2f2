#include "auth/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstdlib>

namespace auth {

std::string Sha1Hex(std::string_view bytes) {
  std::array<unsigned char, SHA_DIGEST_LENGTH> md{};
  if (SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md.data()) ==
      nullptr) {
    // Only possible when the crypto library itself is unusable (no memory, no
    // provider). Handing back some other text would let a password check
    // compare two equally broken digests as equal, so stop here instead.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(md.size() * 2);
  for (unsigned char b : md) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string PasswordDigest(std::string_view password) { return Sha1Hex(password); }

bool DigestsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still spend a comparison of comparable cost, so the answer for a wrong
    // length takes about as long as for a wrong content.
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace auth
