#include "auth/identifier.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace auth {
namespace {

constexpr std::uint32_t kCounterMask = 0xFFFFFF;
constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuv";

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Random bytes from the crypto library; should that fail, from the standard
// library's source, which is good enough for a counter start.
void FillRandom(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

std::string ReadMachineId() {
  std::ifstream in("/etc/machine-id", std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!content.empty() &&
         (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
    content.pop_back();
  }
  return content;
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::array<std::uint8_t, 3> ComputeMachineBytes() {
  std::array<std::uint8_t, 3> out{};
  std::string identity = ReadMachineId();
  if (identity.empty()) identity = HostName();
  if (identity.empty()) {
    FillRandom(out.data(), out.size());
    return out;
  }
  unsigned char md[SHA_DIGEST_LENGTH];
  if (SHA1(reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), md) ==
      nullptr) {
    FillRandom(out.data(), out.size());
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = md[i];
  return out;
}

// The machine part is the same for every generator of the process.
const std::array<std::uint8_t, 3>& MachineBytes() {
  static const std::array<std::uint8_t, 3> bytes = ComputeMachineBytes();
  return bytes;
}

std::uint32_t RandomCounter() {
  unsigned char b[3];
  FillRandom(b, sizeof b);
  return (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}

int AlphabetIndex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'v') return c - 'a' + 10;
  return -1;
}

}  // namespace

IdGenerator::IdGenerator() : IdGenerator(&SystemSeconds, RandomCounter()) {}

IdGenerator::IdGenerator(Clock seconds_now, std::uint32_t start_counter)
    : clock_(std::move(seconds_now)),
      counter_(start_counter & kCounterMask),
      machine_(MachineBytes()) {
  const auto pid = static_cast<std::uint32_t>(getpid());
  pid_ = {static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid)};
}

ObjectId IdGenerator::Next() {
  common::MutexLock lock(mu_);
  std::int64_t now = clock_();
  // Never let the time field go back, even if the clock does.
  if (has_last_ && now < last_time_) now = last_time_;
  const std::uint32_t counter = counter_;
  if (has_last_ && counter == 0 && now == last_time_) {
    // The counter went round within one second: the same time field would
    // make this identifier smaller than the previous one. Wait for the next
    // second (happens once per 16M identifiers at most).
    while ((now = clock_()) <= last_time_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  counter_ = (counter + 1) & kCounterMask;
  last_time_ = now;
  has_last_ = true;

  const auto t = static_cast<std::uint32_t>(now);
  return ObjectId{static_cast<std::uint8_t>(t >> 24),
                  static_cast<std::uint8_t>(t >> 16),
                  static_cast<std::uint8_t>(t >> 8),
                  static_cast<std::uint8_t>(t),
                  machine_[0],
                  machine_[1],
                  machine_[2],
                  pid_[0],
                  pid_[1],
                  static_cast<std::uint8_t>(counter >> 16),
                  static_cast<std::uint8_t>(counter >> 8),
                  static_cast<std::uint8_t>(counter)};
}

std::string IdText(const ObjectId& id) {
  std::string out;
  out.reserve(20);
  // Feed the bits through a small accumulator, five at a time.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : id) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 0x1f]);
    }
    acc &= (1u << bits) - 1;
  }
  // 96 = 19 * 5 + 1: one bit remains, padded with four zero bits.
  out.push_back(kAlphabet[(acc << (5 - bits)) & 0x1f]);
  return out;
}

common::Result<ObjectId> ParseIdText(std::string_view text) {
  if (text.size() != 20) return common::Fail("invalid ID");
  ObjectId id{};
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = AlphabetIndex(text[i]);
    if (v < 0) return common::Fail("invalid ID");
    if (i == text.size() - 1) {
      // Only the top bit of the last character carries data.
      if ((v & 0x0f) != 0) return common::Fail("invalid ID");
      id[pos] = static_cast<std::uint8_t>(((acc << 1) | (static_cast<std::uint32_t>(v) >> 4)));
      break;
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      id[pos++] = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return id;
}

}  // namespace auth
