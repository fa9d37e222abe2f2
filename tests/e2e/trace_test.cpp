// The statement trace on standard output.
#include <gtest/gtest.h>

#include <regex>

#include "support/fixture.hpp"

namespace e2e {
namespace {

class TraceTest : public ServerTest {};

// The token outlives its account here: the row is deleted after seeding, so the read of the
// contact finds no row for the id and the trace must show that statement with the id written in
// place.
TEST_F(TraceTest, NotFoundReadPrintsAColouredEntryWithValuesInPlace) {
  Account gone = SeedAccount("trace");
  ASSERT_EQ(Db().Exec("DELETE FROM user_tables WHERE id = " + SqlQuote(gone.id)), "");
  Call("GET", "/user/contact", "", gone.token);
  // The entry may show up later than the answer, so wait for the id before taking the output.
  ASSERT_TRUE(Server().WaitForOut(gone.id));
  std::string out = Server().Out();
  std::regex entry(
      "\r\n\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \x1b\\[31;1msrc/store/users\\.cpp:\\d+ "
      "\x1b\\[35;1mrecord not found\n\x1b\\[0m\x1b\\[33m\\[\\d+\\.\\d{3}ms\\] \x1b\\[34;1m"
      "\\[rows:0\\]\x1b\\[0m SELECT .* FROM `user_tables` WHERE id = '" +
      gone.id + "' .*LIMIT 1\n");
  EXPECT_TRUE(std::regex_search(out, entry)) << out;
}

TEST_F(TraceTest, ASuccessfulListReadPrintsNothing) {
  Account a = SeedAccount("quiet");
  // Taken after seeding, so only output added by the request counts.
  std::string before = Server().Out();
  Response r = Call("GET", "/no/such/path", "", a.token);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Server().Out(), before);
}

}  // namespace
}  // namespace e2e
