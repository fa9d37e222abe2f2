/*
 * Checks a fixed number of places: `TryEnter` hands out a ticket or nothing, and a ticket holds
 * its place until it is destroyed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "common/slots.hpp"

namespace {

TEST(Slots, RefusesPastItsCountAndTakesBackEndedTickets) {
  common::Slots slots(2);
  auto first = slots.TryEnter();
  std::optional<common::Slots::Ticket> second = slots.TryEnter();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(slots.TryEnter());
  second.reset();
  auto third = slots.TryEnter();
  ASSERT_TRUE(third);
  EXPECT_FALSE(slots.TryEnter());
  // A moved ticket gives its place back once, when the last holder ends.
  {
    common::Slots::Ticket moved(std::move(*first));
    // Ends the moved-from ticket, which must not give back the place that `moved` now holds.
    first.reset();
    EXPECT_FALSE(slots.TryEnter());
  }
  EXPECT_TRUE(slots.TryEnter());
}

TEST(Slots, NoPlacesRefusesEveryone) {
  common::Slots none(0);
  EXPECT_FALSE(none.TryEnter());
}

}  // namespace
