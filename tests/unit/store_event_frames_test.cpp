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
      {{7, "message.created", "c1", R"({"ID":3,"Content":"hi"})"},
       R"({"type":"message.created","seq":7,"message":{"ID":3,"Content":"hi"}})"},
      {{8, "message.deleted", "c1", store::MessageDeletedPayload("c1", 3)},
       R"({"type":"message.deleted","seq":8,"chat_id":"c1","id":3})"},
      {{9, "chat.created", "c2", store::ChatCreatedPayload("c2", "a<b")},
       R"({"type":"chat.created","seq":9,"chat":{"ChatID":"c2","ChatName":"a\u003cb"}})"},
      {{10, "chat.renamed", "c2", "{}"}, ""},
      {{11, "message.deleted", "c2", ""}, ""},
      // A post whose message was gone before anyone described it.
      {{12, "message.posted", "c2", "5"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EventFrame(c.event), c.frame) << c.event.type;
  EXPECT_EQ(ReadyFrame(12), R"({"type":"ready","seq":12})");
  EXPECT_EQ(ResyncFrame(), R"({"type":"resync"})");
}

}  // namespace
}  // namespace store
