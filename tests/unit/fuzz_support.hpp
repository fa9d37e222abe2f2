// Deterministic input generation for the bounded fuzz tests: mutations of
// seed inputs (byte flips, inserts, deletes, splices, interesting bytes) and
// wholly random strings, from a fixed-seed generator so failures repeat.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace fuzz {

// The inputs depend only on the seed strings, the seed number and how many calls came before, so
// the n-th input is found again by running the same n calls. All draws share one generator, so
// adding or removing a draw anywhere changes every input after it.
class Mutator {
 public:
  explicit Mutator(std::vector<std::string> seeds, unsigned seed = 20261216)
      : seeds_(std::move(seeds)), rng_(seed) {}

  // About one call in ten returns 0 to 63 random bytes; the others copy a seed string and edit the
  // copy one to four times. The list of seeds must not be empty, since one of them is picked by
  // index.
  std::string Next() {
    unsigned pick = Below(10);
    if (pick == 0) return RandomBytes(Below(64));
    std::string s = seeds_[Below(static_cast<unsigned>(seeds_.size()))];
    unsigned edits = 1 + Below(4);
    for (unsigned i = 0; i < edits; ++i) Mutate(s);
    return s;
  }

 private:
  // Returns a number from 0 to n - 1, or 0 for n = 0, where the remainder would divide by zero.
  // The plain remainder is slightly uneven but gives the same numbers with any standard library,
  // which uniform_int_distribution does not promise.
  unsigned Below(unsigned n) { return n == 0 ? 0 : static_cast<unsigned>(rng_() % n); }

  std::string RandomBytes(unsigned n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(Below(256));
    return s;
  }

  void Mutate(std::string& s) {
    // Among them are a UTF-8 lead byte without its second byte (\xc3), a surrogate encoded as
    // UTF-8 (\xed\xa0\x80), a number too large for a double (1e400) and an integer too large for
    // 64 bits.
    static const std::vector<std::string> interesting = {"\"",
                                                         "\\",
                                                         "{",
                                                         "}",
                                                         "[",
                                                         "]",
                                                         ":",
                                                         ",",
                                                         "\0",
                                                         "\xff",
                                                         "\xc3",
                                                         "\xed\xa0\x80",
                                                         "\\u0000",
                                                         "\\ud800",
                                                         "1e400",
                                                         "-0",
                                                         "99999999999999999999",
                                                         "null",
                                                         "\r\n",
                                                         "\n",
                                                         "%",
                                                         "%2f",
                                                         "=",
                                                         ".",
                                                         "Bearer ",
                                                         "chunked",
                                                         "Content-Length: 5",
                                                         "\r\n\r\n",
                                                         "0x10"};
    // The position is that of an existing byte, so inserts go in front of some byte and not at the
    // very end. An empty string gets position 0, where only the three inserting edits have an
    // effect.
    size_t at = s.empty() ? 0 : Below(static_cast<unsigned>(s.size()));
    switch (Below(6)) {
      case 0:
        if (!s.empty()) s[at] = static_cast<char>(Below(256));
        break;
      case 1:
        s.insert(at, interesting[Below(static_cast<unsigned>(interesting.size()))]);
        break;
      case 2:
        // The count may run past the end, where erase stops by itself: position 3 of 5 bytes with
        // a count of 8 removes two.
        if (!s.empty()) s.erase(at, 1 + Below(8));
        break;
      case 3: {
        const std::string& other = seeds_[Below(static_cast<unsigned>(seeds_.size()))];
        size_t from = other.empty() ? 0 : Below(static_cast<unsigned>(other.size()));
        // substr also stops at the end, and it returns a copy, so the chosen seed stays as it was.
        s.insert(at, other.substr(from, 1 + Below(16)));
        break;
      }
      case 4:
        s.insert(at, RandomBytes(1 + Below(8)));
        break;
      default:
        // Cuts the tail off. As the position is below the size, at least one byte goes, and
        // position 0 leaves an empty string.
        if (!s.empty()) s.resize(at);
        break;
    }
  }

  std::vector<std::string> seeds_;
  std::mt19937 rng_;
};

inline constexpr int kInputs = 100000;

}  // namespace fuzz
