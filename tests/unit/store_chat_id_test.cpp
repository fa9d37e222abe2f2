// The direct chat identifier and the chat-list pairs: pure functions of
// their input, no database.
#include <gtest/gtest.h>

#include <cctype>

#include "auth/digest.hpp"
#include "auth/identifier.hpp"
#include "store/store.hpp"

namespace store {
namespace {

// Fills in the id alone and leaves the other fields at their defaults.
UserTable WithId(std::string id) {
  UserTable u;
  u.id = std::move(id);
  return u;
}

TEST(DirectChatId, SameForEitherOrderAndHashesSmallerIdFirst) {
  auth::IdGenerator ids;
  std::string small = auth::IdText(ids.Next());
  std::string big = auth::IdText(ids.Next());
  // The expected hash is built from small + big, so the test stops here unless the generator's
  // second id sorts after its first.
  ASSERT_LT(small, big);
  auto forward = GenerateChatIDForDirectChat({WithId(small), WithId(big)});
  auto backward = GenerateChatIDForDirectChat({WithId(big), WithId(small)});
  ASSERT_TRUE(forward) << forward.error().Text();
  ASSERT_TRUE(backward) << backward.error().Text();
  EXPECT_EQ(*forward, auth::Sha1Hex(small + big));
  EXPECT_EQ(*backward, *forward);
  // SHA-1 gives 20 bytes, written as two hex digits each.
  EXPECT_EQ(forward->size(), 40u);
}

// The number of users is checked before their ids are compared: three equal ids report the wrong
// number, two equal ids report sameness. An upper-case spelling is refused, since hashing it would
// give the same pair a second chat id.
TEST(DirectChatId, RefusesWhatCannotNameAPair) {
  auth::IdGenerator ids;
  std::string a = auth::IdText(ids.Next());
  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bad_last = a.substr(0, 19) + "1";  // the last character carries one bit only
  struct Case {
    std::vector<UserTable> users;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{WithId(a)}, "wrong number of users"},
      {{WithId(a), WithId(a), WithId(a)}, "wrong number of users"},
      {{WithId(a), WithId(a)}, "two ids are the same"},
      {{WithId(a), WithId("")}, "invalid ID"},
      {{WithId(upper), WithId(a)}, "invalid ID"},
      {{WithId(a), WithId(bad_last)}, "invalid ID"},
  };
  for (const auto& c : cases) {
    auto id = GenerateChatIDForDirectChat(c.users);
    // The assertion ends the test on an unexpected success, before error() is read from a result
    // that has none.
    ASSERT_FALSE(id) << c.error;
    EXPECT_EQ(id.error().Text(), c.error);
  }
}

// The id comes from the membership's chat_table_id and the name from its nested chat_table. Pairs
// keep the input order and repeats are not merged, so three memberships in two chats give three
// pairs.
TEST(ChatListPairs, OnePairPerMembershipInOrderAndEmptyIsAnError) {
  std::vector<ChatMember> members(3);
  members[0].chat_table_id = "c1";
  members[0].chat_table.name = "alicebob";
  members[1].chat_table_id = "c2";
  members[1].chat_table.name = "team";
  members[2] = members[1];  // entered twice into one group: listed twice
  auto pairs = GetUsersChatIDAndChatName(members);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 3u);
  EXPECT_EQ((*pairs)[0].chat_id, "c1");
  EXPECT_EQ((*pairs)[0].chat_name, "alicebob");
  EXPECT_EQ((*pairs)[2].chat_id, "c2");
  EXPECT_EQ((*pairs)[2].chat_name, "team");

  auto none = GetUsersChatIDAndChatName({});
  ASSERT_FALSE(none);
  // The trailing space is part of the expected text.
  EXPECT_EQ(none.error().Text(), "no chat found for user ");
}

}  // namespace
}  // namespace store
