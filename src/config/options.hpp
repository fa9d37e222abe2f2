// The command line: one option, -port (a signed integer, default 8080).
//
// Accepted forms: -port 9000, -port=9000, --port 9000, --port=9000. Reading
// stops at the first argument that is not an option or after "--". Numbers
// may carry a sign and a 0x, 0o, 0b or leading-0 base prefix. -h, -help and
// --help ask for the usage text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace config {

inline constexpr long long kDefaultPort = 8080;

struct Options {
  long long port = kDefaultPort;
  // Set when the process must end now: 0 after help, 2 after a bad option.
  std::optional<int> exit_status;
  // What to print on standard error before ending.
  std::string message;
};

Options ReadOptions(std::string_view program, std::span<const std::string> args);

std::string Usage(std::string_view program);

}  // namespace config
