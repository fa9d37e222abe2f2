// The live feed's frames built from stored events.
#include <gtest/gtest.h>

#include "store/event_json.hpp"

namespace store {
namespace {

TEST(EventFrames, EachTypeCarriesItsPayloadWhereTheProtocolSays) {
  struct Case {
    store::Event event;
    std::string frame;
  };
  const Case cases[] = {
      {{7, "message.created", "c1", R"({"ID":3,"Content":"hi"})", std::nullopt},
       R"({"type":"message.created","seq":7,"message":{"ID":3,"Content":"hi"}})"},
      {{8, "message.deleted", "c1", store::MessageDeletedPayload("c1", 3), std::nullopt},
       R"({"type":"message.deleted","seq":8,"chat_id":"c1","id":3})"},
      {{9, "chat.created", "c2", store::ChatCreatedPayload("c2", "a<b"), std::nullopt},
       R"({"type":"chat.created","seq":9,"chat":{"ChatID":"c2","ChatName":"a\u003cb"}})"},
      {{10, "chat.renamed", "c2", "{}", std::nullopt}, ""},
      {{11, "message.deleted", "c2", "", std::nullopt}, ""},
      // A post whose message was gone before anyone described it.
      {{12, "message.posted", "c2", "5", std::nullopt}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EventFrame(c.event), c.frame) << c.event.type;
  // A post read with its message: the message object as histories show it.
  store::Message m;
  m.id = 9007199254740993;
  m.user_table_id = m.user_table.id = "u1";
  m.chat_table_id = m.chat_table.id = "c1";
  m.content = "a \"quoted\"\nline";
  std::string object;
  json::Writer w(object);
  WriteMessage(w, m, UserJson(m.user_table), ChatJson(m.chat_table));
  EXPECT_EQ(EventFrame({13, "message.created", "c1", "", m}),
            R"({"type":"message.created","seq":13,"message":)" + object + "}");
  EXPECT_EQ(ReadyFrame(12), R"({"type":"ready","seq":12})");
  EXPECT_EQ(ResyncFrame(), R"({"type":"resync"})");
}

}  // namespace
}  // namespace store
