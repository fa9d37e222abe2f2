// The bound on bytes held by all streamed answers: who goes at once, who
// waits, and in which order the waiting go.
#include <gtest/gtest.h>

#include <string>

#include "http/streamed_answer.hpp"

namespace http {
namespace {

TEST(StreamBudget, TakesWhatFitsAndQueuesTheRestInOrder) {
  StreamBudget budget(100);
  std::string went;
  auto take = [&](std::size_t bytes, char name) {
    budget.Take(bytes, [&went, name] { went += name; });
  };
  take(60, 'a');
  take(40, 'b');  // exactly full
  take(10, 'c');
  take(1, 'd');  // behind c, though it would fit no better
  EXPECT_EQ(went, "ab");
  EXPECT_EQ(budget.Held(), 100u);
  EXPECT_EQ(budget.Waiting(), 2u);

  budget.Give(5);  // not room enough for c; d must not pass it
  EXPECT_EQ(went, "ab");
  budget.Give(55);  // 40 held: c and d go
  EXPECT_EQ(went, "abcd");
  EXPECT_EQ(budget.Held(), 51u);
  EXPECT_EQ(budget.Waiting(), 0u);
}

TEST(StreamBudget, APieceOverTheTotalGoesAloneAndTakeMoreCounts) {
  StreamBudget budget(100);
  int went = 0;
  budget.Take(500, [&] { ++went; });  // nothing held: goes anyway
  EXPECT_EQ(went, 1);
  budget.Take(1, [&] { ++went; });
  EXPECT_EQ(went, 1);
  budget.Give(500);
  EXPECT_EQ(went, 2);
  budget.TakeMore(150);  // a piece that came out larger than asked
  EXPECT_EQ(budget.Held(), 151u);
  budget.Take(1, [&] { ++went; });
  EXPECT_EQ(went, 2);
  budget.Give(151);
  EXPECT_EQ(went, 3);
  budget.Give(1000);  // never below nothing
  EXPECT_EQ(budget.Held(), 0u);
  budget.TakeMore(100);
  budget.Take(1, [&] { ++went; });
  budget.Clear();  // the waiting answer is dropped, never run
  EXPECT_EQ(budget.Waiting(), 0u);
  budget.Give(100);
  EXPECT_EQ(went, 3);
}

}  // namespace
}  // namespace http
