/*
 * Binds JSON bodies into the shared test records and checks both the result and what was stored.
 * The records name their members through Fields, and json::Bind matches the body's keys against
 * those names. A failed binding can still leave members filled, so the tests start each body with
 * a fresh record and compare fields after failures too. Later tests cover broken escapes, nested
 * records, the cap on lists and values that belong to no member.
 */
#include <gtest/gtest.h>

#include "json/bind.hpp"
#include "json_test_records.hpp"
#include "text/utf8.hpp"

namespace {

using jsontest::Form;

// username and password are compared whether or not ok is set, so a failing row also states what
// must have been stored by then.
struct Case {
  std::string body;
  bool ok;
  std::string username;
  std::string password;
  std::string error;  // expected error text (only checked when given)
};

// Keys match in any case and the last duplicate wins. A value of the wrong type fails the binding
// but does not stop it: {"username":5,"password":"still"} returns an error, yet password holds
// "still". Anything after the first complete value is ignored, and a top-level null succeeds with
// the record left as it was.
TEST(JsonBind, FollowsTheBindingRules) {
  const std::vector<Case> cases = {
      {R"({"username":"abc","extra":1})", true, "abc", "", ""},
      {R"({"UserName":"abc"})", true, "abc", "", ""},
      {R"({"USERNAME":"a","username":"b"})", true, "b", "", ""},
      {R"({"username":"a","username":"b"})", true, "b", "", ""},
      {R"({"username":"abc"} garbage)", true, "abc", "", ""},
      {R"({"username":"abc"}{"username":"x")", true, "abc", "", ""},
      {"null", true, "", "", ""},
      {R"({"username":null,"password":"p"})", true, "", "p", ""},
      {"{\"username\":\"a\xFF\"}", true, "a\xEF\xBF\xBD", "", ""},
      {R"({"username":"\u00e9\ud83d\ude00"})", true, "\xC3\xA9\xF0\x9F\x98\x80", "", ""},
      {R"({"username":5,"password":"still"})", false, "", "still", ""},
      {R"({"username":"abc","users":{}})", false, "abc", "", ""},
      {"[]", false, "", "", ""},
      {"\"text\"", false, "", "", ""},
      {"12", false, "", "", ""},
      {"", false, "", "", "EOF"},
      {"  \n\t", false, "", "", "EOF"},
      {R"({"username":"ab)", false, "", "", "unexpected EOF"},
      {"{\"username\"", false, "", "", "unexpected EOF"},
      {"{username:1}", false, "", "", ""},
      {"\x01", false, "", "", ""},
      {std::string(600, '['), false, "", "", ""},
      {R"({"username":"\u0000x"})", true, std::string("\0x", 2), "", ""},
      {R"({"username":1e400})", false, "", "", ""},
      {R"({"username":"a","password":99999999999999999999999})", false, "a", "", ""},
      {"{\"username\":\"" + std::string(1 << 20, 'z') + "\"}", true, std::string(1 << 20, 'z'), "",
       ""},
  };
  for (const auto& c : cases) {
    Form f;
    auto r = json::Bind(c.body, f);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(f.username, c.username) << c.body;
    EXPECT_EQ(f.password, c.password) << c.body;
    if (!c.error.empty() && !r) {
      EXPECT_EQ(r.error().Text(), c.error) << c.body;
    }
  }
}

struct InnerCase {
  std::string users;
  bool ok;
};

TEST(JsonBind, LoneSurrogatesNeverCrash) {
  // A lone surrogate escape is either refused or replaced; either way the
  // bound text is valid UTF-8 or the binding fails cleanly.
  for (const std::string body : {R"({"username":"\ud800"})", R"({"username":"\udc00x"})",
                                 R"({"username":"\ud800\u0041"})"}) {
    Form f;
    auto r = json::Bind(body, f);
    if (r) {
      // Sanitizing leaves valid UTF-8 unchanged, so equality shows that the bound text was valid
      // already.
      EXPECT_EQ(text::SanitizeUtf8(f.username), f.username) << body;
    } else {
      EXPECT_FALSE(r.error().Text().empty());
    }
  }
}

TEST(JsonBind, NestedRecordsCheckEachMembersType) {
  // Gender is an 8-bit integer: 127 and -128 fit, 128 does not, and 1.0 is refused although its
  // value is whole. DeletedTime takes an object with Time and Valid, not a bare time string. A
  // null element or a null list is accepted.
  const std::vector<InnerCase> cases = {
      {R"([{"username":"alice"},{"USERNAME":"bob","Gender":2}])", true},
      {R"([{"Gender":127},{"Gender":-128}])", true},
      {R"([{"Gender":128}])", false},
      {R"([{"Gender":1.0}])", false},
      {R"([{"Gender":"1"}])", false},
      {R"([{"CreatedTime":"2024-05-01T13:45:09.5+02:00"}])", true},
      {R"([{"CreatedTime":"2024-05-01"}])", false},
      {R"([{"DeletedTime":{"Time":"2024-05-01T13:45:09Z","Valid":true}}])", true},
      {R"([{"DeletedTime":"2024-05-01T13:45:09Z"}])", false},
      {R"([null,{"username":"x"}])", true},
      {R"(["x"])", false},
      {R"(null)", true},
  };
  for (const auto& c : cases) {
    Form f;
    auto r = json::Bind(R"({"users":)" + c.users + "}", f);
    EXPECT_EQ(r.has_value(), c.ok) << c.users;
  }
  // The table above checks only success, so this part checks that values reach the right element
  // and member.
  Form f;
  ASSERT_TRUE(json::Bind(R"({"users":[{"username":"alice"},{"USERNAME":"bob","Gender":2}]})", f));
  ASSERT_EQ(f.users.size(), 2u);
  EXPECT_EQ(f.users[0].Username, "alice");
  EXPECT_EQ(f.users[1].Username, "bob");
  EXPECT_EQ(f.users[1].Gender, 2);
}

// 5001 elements are sent but only kMaxListItems + 1 are kept, so a size above the cap reveals a
// list that was too long. The test relies on the cap staying below 5000.
TEST(JsonBind, ListsKeepOnePastTheCap) {
  std::string many = R"({"users":[)";
  for (int i = 0; i < 5000; ++i) many += R"({"username":"u"},)";
  Form f;
  ASSERT_TRUE(json::Bind(many + "{}]}", f));
  EXPECT_EQ(f.users.size(), json::kMaxListItems + 1);
  Form g;  // elements past the cap are not looked at
  // "x" is no valid Gender and would fail in a kept element; success shows that this one was
  // skipped unbound.
  EXPECT_TRUE(json::Bind(many + R"({"Gender":"x"}]})", g));
  EXPECT_EQ(g.users.size(), json::kMaxListItems + 1);
  Form h;
  // Skipped elements are still parsed, so the missing "]}" is noticed even past the cap.
  EXPECT_FALSE(json::Bind(many + "{}", h));  // cut off
}

// A username inside an unknown member must not reach the outer record, hence "after" and not
// "inner".
TEST(JsonBind, ValuesNobodyAskedForAreReadPast) {
  // With 200,001 opening brackets, Bind has to return an error instead of exhausting the stack.
  std::string big = "[" + std::string(200000, '[') + "]";
  const std::vector<std::string> bodies = {
      R"({"other":[[[[{"a":{"b":[1,"x",null]}}]]]],"username":"after"})",
      R"({"other":{"username":"inner"},"username":"after"})",
  };
  for (const auto& body : bodies) {
    Form f;
    EXPECT_TRUE(json::Bind(body, f)) << body;
    EXPECT_EQ(f.username, "after") << body;
  }
  Form deep;
  EXPECT_FALSE(json::Bind(big, deep));
}

}  // namespace
