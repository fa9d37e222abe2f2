// Runs in the suite's zone (America/St_Johns).
#include <gtest/gtest.h>

#include "db/trace.hpp"

namespace {

using namespace std::chrono;

TEST(StatementText, WritesValuesInPlaceAndMasksSecrets) {
  std::vector<db::Param> params = {
      db::Param("it's"),
      db::Secret("5bc321d213e91c51bdc9f308e3206873acf1293f"),
      db::Param(std::int64_t{-42}),
      db::Param(common::Time{sys_days{2024y / January / 15} + 12h + 5s + 120ms}),
      db::Param(common::Date{2000y / February / 29}),
      db::Param(common::NullTime{}),
  };
  // The time is given in UTC and written in local time: St. John's is 3 h 30 min behind in
  // January, so 12:00:05 becomes 08:30:05. The 120 ms lose their trailing zero, and the quote in
  // the text is doubled.
  EXPECT_EQ(db::RenderStatement("INSERT INTO t VALUES (?,?,?,?,?,?)", params),
            "INSERT INTO t VALUES ('it''s','***',-42,'2024-01-15 08:30:05.12','2000-02-29',NULL)");
}

}  // namespace
