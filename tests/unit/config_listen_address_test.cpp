// ADMIN_ADDR forms: accepted ones and what they mean, refused ones.
#include <gtest/gtest.h>

#include "config/settings.hpp"

namespace config {
namespace {

// Only accepted rows have host and port compared, so the "" and 0 in refused rows are fillers.
struct Case {
  std::string text;
  bool ok;
  std::string host;
  unsigned port;
};

TEST(ListenAddressTest, ParsesHostAndPort) {
  const std::vector<Case> cases = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:9464", true, "::1", 9464},
      {"10.1.2.3:65535", true, "10.1.2.3", 65535},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":9464", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"::1:9464", false, "", 0},
      {"[::1]", false, "", 0},
      {"127.0.0.1:94x", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"[]:9464", false, "", 0},
  };
  for (const auto& c : cases) {
    auto parsed = ParseListenAddress(c.text);
    // A mismatch ends the whole test, because the code below reads the error in one case and the
    // host and port in the other, and a result holds only one of them.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (!c.ok) {
      // The exact wording is left open; a refusal only has to name the setting.
      EXPECT_NE(parsed.error().Text().find("ADMIN_ADDR"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed->host, c.host) << c.text;
    EXPECT_EQ(parsed->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace config
