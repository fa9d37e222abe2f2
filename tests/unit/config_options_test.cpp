/*
 * Runs argument lists through ReadOptions and checks the port, exit status and message that come
 * back, then pins the exact text of Usage. An empty exit status means the program may go on with
 * the port; a set one means it should stop after showing the message.
 */
#include <gtest/gtest.h>

#include "config/options.hpp"

namespace {

struct OptionCase {
  std::vector<std::string> args;
  long long port;
  std::optional<int> exit_status;
  std::string message_start;
};

TEST(Options, ReadsThePortLikeTheUsualFlagReader) {
  // The prefix of a value picks its base: 0x10 gives 16 and 010 gives 8. Reading stops at the
  // first argument that is no flag, at -- and at a lone -, so the -bogus behind them raises no
  // error.
  const std::vector<OptionCase> cases = {
      {{}, 8080, std::nullopt, ""},
      {{"-port", "9000"}, 9000, std::nullopt, ""},
      {{"--port=9000"}, 9000, std::nullopt, ""},
      {{"-port=0x10"}, 16, std::nullopt, ""},
      {{"-port=010"}, 8, std::nullopt, ""},
      {{"-port=-5"}, -5, std::nullopt, ""},
      {{"-port", "1", "rest", "-bogus"}, 1, std::nullopt, ""},
      {{"--", "-bogus"}, 8080, std::nullopt, ""},
      {{"-", "-bogus"}, 8080, std::nullopt, ""},
      {{"-port", "abc"}, 8080, 2, "invalid value \"abc\" for flag -port: parse error\n"},
      {{"-port=99999999999999999999"},
       8080,
       2,
       "invalid value \"99999999999999999999\" for flag -port: value out of range\n"},
      {{"-port"}, 8080, 2, "flag needs an argument: -port\n"},
      {{"-x"}, 8080, 2, "flag provided but not defined: -x\n"},
      {{"---port=1"}, 8080, 2, "bad flag syntax: ---port=1\n"},
      {{"-h"}, 8080, 0, "Usage of prog:\n"},
      {{"-help"}, 8080, 0, "Usage of prog:\n"},
  };
  for (const auto& c : cases) {
    config::Options o = config::ReadOptions("prog", c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.exit_status, c.exit_status) << shown;
    if (!c.exit_status) {
      EXPECT_EQ(o.port, c.port) << shown;
    }
    // Rows that succeed have an empty message_start, which matches whatever the message is.
    EXPECT_TRUE(o.message.starts_with(c.message_start)) << o.message;
    if (c.exit_status) {
      EXPECT_TRUE(o.message.ends_with(config::Usage("prog"))) << o.message;
    }
  }
}

TEST(Options, UsageText) {
  EXPECT_EQ(config::Usage("./messenger-server"),
            "Usage of ./messenger-server:\n  -port int\n    \tPort to run the HTTP server "
            "(default 8080)\n");
}

}  // namespace
