/*
 * Makes and checks stored password strings, with libsodium doing the Argon2id work. A check first
 * sorts the stored text by its form: a legacy digest is compared with the digest of the password,
 * an Argon2id string is parsed for its cost and then verified, and other text fails. A match on a
 * legacy or weaker string goes back through hashing, and the caller gets the new string to store.
 * Calls share only the one-time library initialisation.
 */
#include "auth/password.hpp"

#include <sodium.h>

#include <array>

#include "auth/digest.hpp"
#include "text/decimal.hpp"

namespace auth {
namespace {

constexpr std::string_view kArgon2idPrefix = "$argon2id$v=19$";

// sodium_init returns 1 when the library was already set up, so only a negative result is a
// failure. The static keeps the first outcome for the whole process.
bool SodiumReady() {
  // sodium_init may be called from any thread, any number of times.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Reads "<key>=<decimal>" at the front of `text` and drops it.
std::optional<std::uint32_t> TakeNumber(std::string_view& text, std::string_view key) {
  if (!text.starts_with(key)) return std::nullopt;
  text.remove_prefix(key.size());
  const std::string_view digits = text.substr(0, text.find_first_not_of("0123456789"));
  auto value = text::ParseDecimal<std::uint32_t>(digits);
  // Refuses 0 as well as padded forms such as 02.
  if (!value || digits.front() == '0') return std::nullopt;
  text.remove_prefix(digits.size());
  return value;
}

bool Weaker(const PasswordParams& stored, const PasswordParams& wanted) {
  // One lower value is enough: 65536 KiB with 1 pass is weaker than 19456 KiB with 2.
  return stored.memory_kib < wanted.memory_kib || stored.iterations < wanted.iterations;
}

}  // namespace

common::Result<std::string> HashPassword(std::string_view password, const PasswordParams& params) {
  if (!SodiumReady()) return common::Fail("failed to hash password: libsodium is unusable");
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The memory limit is in bytes. Widening comes before the multiplication because 4194304 KiB
  // times 1024 is 2^32, which would wrap to 0 in 32 bits.
  if (crypto_pwhash_str_alg(out.data(), password.data(), password.size(), params.iterations,
                            std::size_t{params.memory_kib} * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return common::Fail("failed to hash password: out of memory");
  }
  return std::string(out.data());
}

bool IsLegacyDigest(std::string_view stored) {
  if (stored.size() != 40) return false;
  for (char c : stored) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<PasswordParams> StoredParams(std::string_view stored) {
  if (!stored.starts_with(kArgon2idPrefix)) return std::nullopt;
  std::string_view rest = stored.substr(kArgon2idPrefix.size());
  auto memory = TakeNumber(rest, "m=");
  if (!memory) return std::nullopt;
  auto iterations = TakeNumber(rest, ",t=");
  if (!iterations) return std::nullopt;
  if (!rest.starts_with(",p=1$")) return std::nullopt;
  // Drops the five characters just matched, so "m=19456,t=2,p=1$salt$hash" is down to "salt$hash"
  // here.
  rest.remove_prefix(5);
  // Salt and hash: two non-empty parts.
  const auto dollar = rest.find('$');
  if (dollar == 0 || dollar == std::string_view::npos || dollar + 1 == rest.size()) {
    return std::nullopt;
  }
  return PasswordParams{*memory, *iterations};
}

PasswordCheck CheckPassword(std::string_view password, std::string_view stored,
                            const PasswordParams& params) {
  PasswordCheck check;
  // Stays true for a legacy digest, so a match there leads to a new hash whatever `params` asks
  // for.
  bool weaker = true;
  if (IsLegacyDigest(stored)) {
    check.matches = DigestsEqual(PasswordDigest(password), stored);
  } else if (auto own = StoredParams(stored)) {
    // A string that asks for more than any setting allows is refused
    // rather than allowed to take that much memory or time.
    if (own->memory_kib > kMaxPasswordMemoryKib || own->iterations > kMaxPasswordIterations ||
        !SodiumReady()) {
      return check;
    }
    const std::string text(stored);  // the verifier reads up to a NUL
    check.matches = crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
    weaker = Weaker(*own, params);
  }
  if (check.matches && weaker) {
    if (auto fresh = HashPassword(password, params)) check.replacement = std::move(*fresh);
  }
  return check;
}

}  // namespace auth
