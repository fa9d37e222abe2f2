// The account form's rules and conversions.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>

#include "api/register_form.hpp"
#include "auth/digest.hpp"

namespace api {
namespace {

// A form that passes every rule, from which each case departs in one place or a few. The first and
// last names have 3 bytes and the password 8, exactly the least that is accepted, so shortening
// one of them by a byte must fail.
RegisterForm ValidForm() {
  RegisterForm f;
  f.username = "alice";
  f.first_name = "Ada";
  f.last_name = "Lov";
  f.password = "12345678";
  f.confirm_password = "12345678";
  f.gender = "female";
  f.date_of_birth = "1990-05-17";
  f.email = "ada@example.com";
  return f;
}

// One departure from the valid form: change edits a fresh copy, and message is the exact text of
// the expected refusal.
struct ValidationCase {
  const char* name;
  std::function<void(RegisterForm&)> change;
  std::optional<std::string> message;  // nullopt: the form passes
};

// The least accepted lengths are 4 bytes for the username, 3 for each name and 8 for the password.
// The texts of the messages are compared in full, including the blank at the end of "wrong gender
// type ".
TEST(ValidateUser, EachRuleInOrderWithItsThreshold) {
  // "é" is two bytes: lengths count bytes, not characters.
  const std::vector<ValidationCase> cases = {
      {"valid", [](RegisterForm&) {}, std::nullopt},
      {"username 4 bytes", [](RegisterForm& f) { f.username = "abcd"; }, std::nullopt},
      {"username 3 bytes", [](RegisterForm& f) { f.username = "abc"; },
       "username length must be more than 5 characters"},
      {"username 2 chars 4 bytes", [](RegisterForm& f) { f.username = "éé"; }, std::nullopt},
      {"username 2 chars 3 bytes", [](RegisterForm& f) { f.username = "éa"; },
       "username length must be more than 5 characters"},
      {"first name 3 bytes", [](RegisterForm& f) { f.first_name = "Bob"; }, std::nullopt},
      {"first name 2 bytes", [](RegisterForm& f) { f.first_name = "Bo"; },
       "first name length must be more than 3 characters"},
      {"first name one 2-byte char and one more", [](RegisterForm& f) { f.first_name = "Éa"; },
       std::nullopt},
      {"last name 2 bytes", [](RegisterForm& f) { f.last_name = "Lo"; },
       "last name length must be more than 3 characters"},
      {"gender empty", [](RegisterForm& f) { f.gender = ""; }, "please fill the gender section"},
      {"gender unknown", [](RegisterForm& f) { f.gender = "non-binary"; }, "wrong gender type "},
      {"gender as info writes it", [](RegisterForm& f) { f.gender = "NonBinary"; },
       "wrong gender type "},
      {"gender with blank", [](RegisterForm& f) { f.gender = "male "; }, "wrong gender type "},
      {"gender mixed case", [](RegisterForm& f) { f.gender = "Non Binary"; }, std::nullopt},
      {"date empty", [](RegisterForm& f) { f.date_of_birth = ""; },
       "please fill the date of birth section"},
      {"date malformed passes here", [](RegisterForm& f) { f.date_of_birth = "x"; }, std::nullopt},
      {"password 8 bytes", [](RegisterForm& f) { f.password = f.confirm_password = "abcdefgh"; },
       std::nullopt},
      {"password 7 bytes", [](RegisterForm& f) { f.password = f.confirm_password = "abcdefg"; },
       "password is too short"},
      {"password 4 chars 8 bytes",
       [](RegisterForm& f) { f.password = f.confirm_password = "éééé"; }, std::nullopt},
      {"password differs in case", [](RegisterForm& f) { f.confirm_password = "1234567X"; },
       "password does not match"},
      {"email invalid", [](RegisterForm& f) { f.email = "ada@example"; },
       "please insert a valid email address"},
      {"first fault wins",
       [](RegisterForm& f) {
         // Breaks gender and password at once. The gender message must come back, which fixes the
         // order: gender is checked before the password.
         f.gender = "";
         f.password = "x";
       },
       "please fill the gender section"},
      {"username before all", [](RegisterForm& f) { f = RegisterForm{}; },
       "username length must be more than 5 characters"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so no change leaks into the next one.
    RegisterForm f = ValidForm();
    c.change(f);
    auto r = ValidateUser(f);
    if (!c.message) {
      // gtest evaluates the streamed text only when the check fails, so error() is read only if
      // there is an error.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    } else {
      // ASSERT, because reading error() from a result that holds a value is not allowed.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Text(), *c.message) << c.name;
    }
  }
}

TEST(IsValidEmail, WholeTextRule) {
  // The part before the @ may hold letters, digits and ._%+-, the domain only letters, digits,
  // dots and hyphens. After the last dot come at least two letters and then the end of the text,
  // not even a newline.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ada@example.com", true},    {"a.b_c%d+e-f@sub-domain.example.org", true},
      {"ada+tag@example.co", true}, {"A1@B2.CD", true},
      {"ada@a.b.cc", true},         {"ada@.cc", false},  // something must come before the last dot
      {"ada@..cc", true},                                // ...but dots count as that something
      {"ada@-.cc", true},           {"ada@example.c", false},  // top-level part of one letter
      {"ada@example", false},                                  // no dot in the domain
      {"ada@example.c0m", false},                              // digits after the last dot
      {"ada@example.com.", false},  {"@example.com", false},
      {"ada@com", false},           {"ada@@example.com", false},
      {"ada@exa@mple.com", false},  {"a da@example.com", false},
      {"ada@example.com\n", false},  // nothing may follow the address
      {"\nada@example.com", false}, {"ada@example.com ", false},
      {"adé@example.com", false},   {"ada@exämple.com", false},
      {"ada!@example.com", false},  {"", false},
      {"ada@example.co.uk", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsValidEmail(text), want) << text;
}

TEST(IsValidEmail, AgreesWithTheExpressionOnGeneratedTexts) {
  // Every text of up to six characters over a small alphabet that exercises
  // each class, checked against the reference expression.
  const std::regex reference("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$");
  // A letter, a digit, the dot and the @, then % which is allowed only before the @, and - which
  // is allowed on both sides but not after the last dot.
  const std::string alphabet = "a1.@%-";
  std::vector<std::string> texts = {""};
  for (int len = 1; len <= 6; ++len) {
    std::vector<std::string> next;
    for (const auto& t : texts) {
      // Only the texts of the previous length are extended; extending the shorter ones again would
      // produce duplicates.
      if (static_cast<int>(t.size()) != len - 1) continue;
      for (char c : alphabet) next.push_back(t + c);
    }
    // Appended after the loop, because growing texts while iterating over it would invalidate the
    // iterators.
    texts.insert(texts.end(), next.begin(), next.end());
  }
  int valid = 0;
  for (const auto& t : texts) {
    bool want = std::regex_match(t, reference);
    valid += want;
    EXPECT_EQ(IsValidEmail(t), want) << t;
  }
  // Makes sure that the comparison also met valid addresses and did not just agree on refusals.
  EXPECT_GT(valid, 0);
}

TEST(AssignGender, WordsInAnyAsciiCase) {
  // Any text but "female" and "non binary" yields 0, the same number as "male", so NamesMale is
  // needed to tell a real "male" from an unknown word. Two blanks or none between "non" and
  // "binary" make it unknown.
  const std::vector<std::tuple<std::string, int, bool>> cases = {
      // text, gender, names Male explicitly
      {"male", 0, true},        {"MALE", 0, true},
      {"mAlE", 0, true},        {"female", 1, false},
      {"FEMALE", 1, false},     {"non binary", 2, false},
      {"Non Binary", 2, false}, {"non  binary", 0, false},
      {"nonbinary", 0, false},  {"NonBinary", 0, false},
      {"", 0, false},           {" male", 0, false},
      {"males", 0, false},
  };
  for (const auto& [text, gender, male] : cases) {
    EXPECT_EQ(AssignGender(text).gender, gender) << text;
    EXPECT_EQ(NamesMale(text), male) << text;
  }
}

TEST(DateOfBirth, StrictCalendarDay) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  // Exactly four, two and two digits with hyphens, and a day that exists: 2000 was a leap year,
  // 1900 was not, as it divides by 100 but not by 400.
  const std::vector<std::pair<std::string, std::optional<common::Date>>> cases = {
      {"1990-05-17", common::Date{year{1990}, month{5}, day{17}}},
      {"2000-02-29", common::Date{year{2000}, month{2}, day{29}}},
      {"2024-12-31", common::Date{year{2024}, month{12}, day{31}}},
      {"1900-02-29", std::nullopt},
      {"2000-02-30", std::nullopt},
      {"2000-2-3", std::nullopt},
      {"2000-13-01", std::nullopt},
      {"2000-00-10", std::nullopt},
      {"2000-01-00", std::nullopt},
      {" 2000-01-01", std::nullopt},
      {"2000-01-01 ", std::nullopt},
      {"2000-01-01T00:00:00Z", std::nullopt},
      {"20000-01-01", std::nullopt},
      {"2000/01/01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDateOfBirth(text);
    if (want) {
      ASSERT_TRUE(got.has_value()) << text;
      EXPECT_EQ(*got, *want) << text;
    } else {
      ASSERT_FALSE(got.has_value()) << text;
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the rest of the message open.
      EXPECT_EQ(got.error().Text().rfind("failed to parse date ", 0), 0u) << got.error().Text();
    }
  }
}

TEST(ConvertRegisterFormToUser, BuildsTheAccount) {
  // The clock stands still at one second, so the two ids made below can differ only through the
  // counter, which starts at 5.
  auth::IdGenerator ids([] { return std::int64_t{1700000000}; }, 5);
  RegisterForm f = ValidForm();
  f.gender = "Non Binary";
  // Taken before the conversion, as a lower bound for the creation time.
  const common::Time before = common::Now();
  auto user = ConvertRegisterFormToUser(f, ids);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->username, "alice");
  EXPECT_EQ(user->first_name, "Ada");
  EXPECT_EQ(user->last_name, "Lov");
  EXPECT_EQ(user->password, "");  // hashed by the caller, off the conversion
  EXPECT_EQ(user->gender.gender, 2);
  EXPECT_EQ(user->email, "ada@example.com");
  EXPECT_EQ(common::DateText(user->date_of_birth), "1990-05-17");
  EXPECT_GE(user->created_time, before);
  // A new account carries the zero time here, not the time of its creation.
  EXPECT_EQ(user->deleted_time, common::kZeroTime);
  auto second = ConvertRegisterFormToUser(f, ids);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(auth::IdText(second->id), auth::IdText(user->id));

  // The validation lets a malformed date through, as its cases above show, so the conversion is
  // where an impossible day has to be refused.
  f.date_of_birth = "2000-02-30";
  auto bad = ConvertRegisterFormToUser(f, ids);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text().rfind("failed to parse date ", 0), 0u);
}

TEST(ConvertUserTableToRegisterForm, AnswerMembersInOrder) {
  // The id is set but must not appear in the answer.
  store::UserTable row;
  row.id = "ignored";
  row.username = "alice";
  row.first_name = "Ada";
  row.last_name = "<Lov>";
  row.password = "digest";
  row.gender = 2;
  row.email = "ada@example.com";
  row.date_of_birth =
      common::Date{std::chrono::year{1990}, std::chrono::month{5}, std::chrono::day{7}};
  // The stored digest fills both password members, the day is padded to two digits, and < and >
  // are escaped. Gender 2 is written as "NonBinary", a spelling that ValidateUser refuses, so this
  // answer cannot be sent back unchanged as a form.
  EXPECT_EQ(RegisterFormJson(ConvertUserTableToRegisterForm(row)),
            R"({"username":"alice","first_name":"Ada","last_name":"\u003cLov\u003e",)"
            R"("password":"digest","confirm_password":"digest","gender":"NonBinary",)"
            R"("date_of_birth":"1990-05-07","email":"ada@example.com"})");
  // A number outside the known genders gives an empty text instead of an error.
  row.gender = 9;
  EXPECT_EQ(ConvertUserTableToRegisterForm(row).gender, "");
}

}  // namespace
}  // namespace api
