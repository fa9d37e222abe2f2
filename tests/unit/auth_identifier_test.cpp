/*
 * Checks the 12-byte ids and their 20-character text form. A generator combines the time from its
 * clock, bytes for machine and process, and a counter; scripted clocks drive it through a clock
 * set back and a counter overflow, where ids must still increase. The text form must round-trip,
 * refuse everything but the exact spelling, and sort like the bytes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "auth/identifier.hpp"

namespace {

using auth::IdGenerator;
using auth::ObjectId;

// A clock that returns the given readings in turn, then repeats the last.
struct FakeClock {
  // Must not be empty, as Reader takes size() - 1 as the last index.
  std::vector<std::int64_t> readings;
  // Goes on counting after the readings are used up, so a test can tell how often the clock was
  // asked.
  std::size_t calls = 0;
};

// The returned function shares the clock with the test, which can therefore look at calls
// afterwards.
IdGenerator::Clock Reader(std::shared_ptr<FakeClock> clock) {
  return [clock] {
    const std::size_t i = std::min(clock->calls, clock->readings.size() - 1);
    ++clock->calls;
    return clock->readings[i];
  };
}

// Bytes 0 to 3, highest first, so comparing ids byte by byte compares their seconds first.
std::uint32_t TimeField(const ObjectId& id) {
  return (std::uint32_t{id[0]} << 24) | (std::uint32_t{id[1]} << 16) | (std::uint32_t{id[2]} << 8) |
         id[3];
}
// Bytes 9 to 11, highest first; the counter therefore ends at 0xFFFFFF.
std::uint32_t CounterField(const ObjectId& id) {
  return (std::uint32_t{id[9]} << 16) | (std::uint32_t{id[10]} << 8) | id[11];
}

TEST(IdGeneratorTest, Layout) {
  auto clock = std::make_shared<FakeClock>(FakeClock{{0x01020304}});
  // The start value goes to the first id itself, and the second id gets one more.
  IdGenerator gen(Reader(clock), 0xABCDEF);
  const ObjectId a = gen.Next();
  const ObjectId b = gen.Next();
  EXPECT_EQ(TimeField(a), 0x01020304u);
  const auto pid = static_cast<std::uint32_t>(getpid());
  // Only the low 16 bits of the process number fit into bytes 7 and 8.
  EXPECT_EQ(a[7], static_cast<std::uint8_t>(pid >> 8));
  EXPECT_EQ(a[8], static_cast<std::uint8_t>(pid));
  EXPECT_EQ(CounterField(a), 0xABCDEFu);
  EXPECT_EQ(CounterField(b), 0xABCDF0u);
  // Machine and process bytes are shared by every generator of the process.
  IdGenerator other;
  const ObjectId c = other.Next();
  EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, c.begin() + 4));
}

TEST(IdGeneratorTest, ClockGoingBackKeepsLastTime) {
  // The reading of 150 is ignored in favour of 200, and the higher counter alone keeps b above a.
  auto clock = std::make_shared<FakeClock>(FakeClock{{200, 150, 201}});
  IdGenerator gen(Reader(clock), 5);
  const ObjectId a = gen.Next();
  const ObjectId b = gen.Next();
  const ObjectId c = gen.Next();
  EXPECT_EQ(TimeField(a), 200u);
  EXPECT_EQ(TimeField(b), 200u);
  EXPECT_EQ(CounterField(b), 6u);
  EXPECT_EQ(TimeField(c), 201u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(IdGeneratorTest, CounterWrapWaitsForNextSecond) {
  // The clock stays at 100 for the first three readings, then moves on.
  auto clock = std::make_shared<FakeClock>(FakeClock{{100, 100, 100, 101}});
  // The counter runs 0xFFFFFE, 0xFFFFFF, 0. With the time still at 100 the third id would sort
  // below the others, so Next reads the clock again until it shows 101.
  IdGenerator gen(Reader(clock), 0xFFFFFE);
  const ObjectId a = gen.Next();
  const ObjectId b = gen.Next();
  const ObjectId c = gen.Next();  // counter wraps to 0 within second 100
  EXPECT_EQ(CounterField(b), 0xFFFFFFu);
  EXPECT_EQ(TimeField(b), 100u);
  EXPECT_EQ(CounterField(c), 0u);
  EXPECT_EQ(TimeField(c), 101u);
  EXPECT_EQ(clock->calls, 4u);  // the clock was asked again while waiting
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(IdGeneratorTest, CounterWrapAfterTimeMovedDoesNotWait) {
  auto clock = std::make_shared<FakeClock>(FakeClock{{100, 101}});
  // The counter wraps here too, but the second reading is already 101, so the id is larger without
  // waiting and two readings are enough.
  IdGenerator gen(Reader(clock), 0xFFFFFF);
  const ObjectId a = gen.Next();
  const ObjectId b = gen.Next();
  EXPECT_EQ(CounterField(b), 0u);
  EXPECT_EQ(TimeField(b), 101u);
  EXPECT_EQ(clock->calls, 2u);
  EXPECT_LT(a, b);
}

TEST(IdGeneratorTest, ConcurrentIdsAreUniqueAndEachThreadSeesThemIncrease) {
  IdGenerator gen;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::vector<std::vector<ObjectId>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer vector already has its full size,
    // so no lock is needed.
    threads.emplace_back([&gen, &got, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(gen.Next());
    });
  }
  for (auto& th : threads) th.join();
  std::set<ObjectId> all;
  for (const auto& ids : got) {
    // Looks for a neighbouring pair that does not strictly increase; reaching the end means there
    // is none.
    EXPECT_TRUE(std::adjacent_find(ids.begin(), ids.end(),
                                   [](const ObjectId& x, const ObjectId& y) { return !(x < y); }) ==
                ids.end());
    // The set drops duplicates, so 4 * 5000 = 20000 entries prove that no id occurred twice across
    // the threads.
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// Bytes not given stay zero, so Bytes({}) is the all-zero id. More than twelve would write past
// the end.
ObjectId Bytes(std::initializer_list<std::uint8_t> b) {
  ObjectId id{};
  std::copy(b.begin(), b.end(), id.begin());
  return id;
}

struct TextCase {
  ObjectId id;
  std::string text;
};

TEST(IdTextTest, KnownValuesRoundTrip) {
  // Expected texts come from an independent base32 (extended hex) encoder.
  const std::vector<TextCase> cases = {
      {Bytes({}), "00000000000000000000"},
      {Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
       "vvvvvvvvvvvvvvvvvvvg"},
      {Bytes({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), "000g40o40k30e209185g"},
      {Bytes({0x65, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b}),
       "cmgr5guksnr0e619795g"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth::IdText(c.id), c.text);
    const auto back = auth::ParseIdText(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back, c.id);
  }
}

TEST(IdTextTest, ParseRefusesAnythingButTheExactForm) {
  // The last character carries one real bit, so only "0" and "g" can stand there. "1", "h" and "v"
  // set padding bits and would give one id several spellings.
  const std::vector<std::string> bad = {
      "",
      "0000000000000000000",    // 19 characters
      "000000000000000000000",  // 21 characters
      "000G40O40K30E209185G",   // upper case
      "000g40o40k30e209185w",   // outside the alphabet
      "000g40o40k30e2091-5g",
      "000g40o40k30e209185=",
      "00000000000000000001",  // padding bits set in the last character
      "0000000000000000000h",
      "0000000000000000000v",
      std::string("000g40o40k30e209185\0", 20),
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    const auto got = auth::ParseIdText(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), "invalid ID");
  }
}

TEST(IdTextTest, TextOrderEqualsByteOrder) {
  // A fixed seed repeats the same ids in every run.
  std::mt19937 rng(7);
  constexpr std::array<std::uint8_t, 6> kValues = {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff};
  std::vector<ObjectId> ids;
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    ObjectId id{};
    // Few distinct byte values, so many pairs share long prefixes.
    for (auto& b : id) b = kValues[rng() % kValues.size()];
    ids.push_back(id);
    texts.push_back(auth::IdText(id));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    for (std::size_t j = 0; j < ids.size(); ++j) {
      // Compared for all 300 * 300 ordered pairs, equal ids included, so sorting by text gives the
      // same order as sorting by bytes.
      ASSERT_EQ(ids[i] < ids[j], texts[i] < texts[j]) << texts[i] << " " << texts[j];
    }
  }
  // The same property on ids from the real clock: each text must be larger than the one before.
  IdGenerator gen;
  std::string prev = auth::IdText(gen.Next());
  for (int i = 0; i < 1000; ++i) {
    const std::string text = auth::IdText(gen.Next());
    EXPECT_LT(prev, text);
    EXPECT_EQ(auth::IdText(*auth::ParseIdText(text)), text);
    prev = text;
  }
}

}  // namespace
