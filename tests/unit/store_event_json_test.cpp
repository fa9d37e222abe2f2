// A message's JSON split where its identifier goes, as the store writes it
// into the message's event.
#include <gtest/gtest.h>

#include <string>

#include "store/event_json.hpp"

namespace store {
namespace {

TEST(MessageJson, TheTwoPartsAroundTheIdentifierJoinIntoTheHistoryObject) {
  store::Message m;
  m.user_table_id = "u1";
  m.chat_table_id = "c1";
  m.content = "a \"quoted\"\nline, 7";
  m.user_table.id = "u1";
  m.user_table.username = "ann";
  m.chat_table.id = "c1";
  m.chat_table.name = "ann<bob>";
  for (std::int64_t id : {std::int64_t{1}, std::int64_t{9007199254740993}}) {
    m.id = id;
    std::string whole;
    json::Writer w(whole);
    WriteMessage(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
    auto parts = MessageJsonAroundId(m);
    EXPECT_EQ(parts.before + std::to_string(id) + parts.after, whole);
    EXPECT_EQ(parts.before, R"({"ID":)");
  }
}

}  // namespace
}  // namespace store
