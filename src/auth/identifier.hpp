// 12-byte unique identifiers and their 20-character text form.
//
// Byte layout, all numbers big-endian:
//   [0..4)  seconds since 1970 when the identifier was made
//   [4..7)  first bytes of a hash of the machine's identity
//   [7..9)  process id (low 16 bits)
//   [9..12) counter, starting at a random value per generator
// Identifiers from one generator never repeat and strictly increase in byte
// order; the text form keeps that order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/mutex.hpp"

namespace auth {

using ObjectId = std::array<std::uint8_t, 12>;

class IdGenerator {
 public:
  // Seconds source: whole seconds since 1970.
  using Clock = std::function<std::int64_t()>;

  // Uses the system clock and a random counter start.
  IdGenerator();
  // For tests: an injected clock and a chosen counter start (low 24 bits).
  IdGenerator(Clock seconds_now, std::uint32_t start_counter);

  IdGenerator(const IdGenerator&) = delete;
  IdGenerator& operator=(const IdGenerator&) = delete;

  // Safe to call from several threads at once.
  ObjectId Next() EXCLUDES(mu_);

 private:
  Clock clock_;
  common::Mutex mu_;
  // The value the next identifier uses.
  std::uint32_t counter_ GUARDED_BY(mu_);
  // The time field of the last identifier.
  std::int64_t last_time_ GUARDED_BY(mu_) = 0;
  bool has_last_ GUARDED_BY(mu_) = false;
  std::array<std::uint8_t, 3> machine_;
  std::array<std::uint8_t, 2> pid_;
};

// 20 characters: the 96 bits, most significant first, followed by four zero
// bits, in base32 with the alphabet "0123456789abcdefghijklmnopqrstuv". The
// last character is therefore always '0' or 'g'.
std::string IdText(const ObjectId& id);

// The exact inverse of IdText; anything else fails with "invalid ID".
common::Result<ObjectId> ParseIdText(std::string_view text);

}  // namespace auth
