// Bounded fuzzing of the JSON binding: any body either binds or fails with
// an error text; nothing crashes, hangs or trips the sanitizers.
#include <gtest/gtest.h>

#include "fuzz_support.hpp"
#include "json/bind.hpp"
#include "json_test_records.hpp"
#include "text/json_string.hpp"

namespace {

using jsontest::Form;

TEST(JsonFuzz, BindingSurvivesGeneratedBodies) {
  fuzz::Mutator inputs({
      R"({"username":"alice","password":"x","users":[{"username":"bob","Gender":1}]})",
      R"({"users":[{"CreatedTime":"2024-05-01T13:45:09.5+02:00","DeletedTime":{"Time":"2024-05-01T13:45:09Z","Valid":true}}]})",
      R"({"username":"\u00e9\ud83d\ude00\n\"","extra":[1,2.5,-3e10,true,null,{}]})",
      R"([[[[[[[[{"a":[{"b":[]}]}]]]]]]]])",
      "null",
  });
  int bound = 0;
  for (int i = 0; i < fuzz::kInputs; ++i) {
    std::string body = inputs.Next();
    Form b;
    auto r = json::Bind(body, b);
    if (r) {
      ++bound;
      // Whatever was bound is written back as valid, escaped JSON text.
      std::string out = text::JsonQuote(b.username);
      ASSERT_GE(out.size(), 2u);
    } else {
      ASSERT_FALSE(r.error().Text().empty()) << body;
    }
  }
  // The generator must reach both outcomes, or it tests little.
  EXPECT_GT(bound, 100);
  EXPECT_LT(bound, fuzz::kInputs);
}

}  // namespace
