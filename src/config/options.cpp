/*
 * Turns the argument list into an Options value and reports trouble through that value instead of
 * printing or exiting. ReadOptions walks the arguments, splits each option into name and value,
 * and hands the value to ParseInteger. A refusal goes through Fail, which sets the exit status and
 * puts the usage text after the complaint. The caller must therefore look at exit_status before
 * using the port.
 */
#include "config/options.hpp"

#include <limits>

namespace config {
namespace {

enum class NumberError { kNone, kSyntax, kRange };

// A signed integer with an optional base prefix.
NumberError ParseInteger(std::string_view s, long long& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short to carry a prefix and stays decimal. "010" is read in base 8 and gives
  // 8, and "0x1F" gives 31.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Reached with nothing left after a bare sign or a bare prefix such as "0x".
  if (s.empty()) return NumberError::kSyntax;
  unsigned long long value = 0;
  bool overflow = false;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    if (d < 0 || d >= base) return NumberError::kSyntax;
    // Tests value * base + d against the limit without computing it, since unsigned arithmetic
    // would wrap silently.
    if (value > (std::numeric_limits<unsigned long long>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base)) {
      // The scan goes on after an overflow, so a bad character further along is still reported as
      // a syntax error and not as a range error.
      overflow = true;
    } else {
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
  }
  constexpr unsigned long long kMax = std::numeric_limits<long long>::max();
  // The negative side reaches one further, so the lowest long long is accepted. Subtracting from
  // 0ULL below negates it without signed overflow.
  if (overflow || value > kMax + (negative ? 1 : 0)) return NumberError::kRange;
  out = negative ? static_cast<long long>(0ULL - value) : static_cast<long long>(value);
  return NumberError::kNone;
}

std::string Quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes keep those from 0x80 up out of the control-character branch; they are copied as
  // they are. A tab becomes \x09.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Options Fail(std::string_view program, std::string complaint) {
  Options o;
  o.exit_status = 2;
  o.message = std::move(complaint) + "\n" + Usage(program);
  return o;
}

}  // namespace

std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) +
         ":\n  -port int\n    \tPort to run the HTTP server (default 8080)\n";
}

Options ReadOptions(std::string_view program, std::span<const std::string> args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(program, "bad flag syntax: " + std::string(arg));
    }
    // An empty value differs from a missing one: "-port=" holds an empty text and fails to parse,
    // while "-port" alone takes the next argument.
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name != "port") {
      if (name == "h" || name == "help") {
        Options help;
        help.exit_status = 0;
        help.message = Usage(program);
        return help;
      }
      return Fail(program, "flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return Fail(program, "flag needs an argument: -port");
      // The next argument is taken whatever it looks like, so "-port -5" reads -5. When the option
      // is repeated, the last value stands.
      value = args[++i];
    }
    switch (ParseInteger(*value, o.port)) {
      case NumberError::kNone:
        break;
      case NumberError::kSyntax:
        return Fail(program, "invalid value " + Quoted(*value) + " for flag -port: parse error");
      case NumberError::kRange:
        return Fail(program,
                    "invalid value " + Quoted(*value) + " for flag -port: value out of range");
    }
  }
  return o;
}

}  // namespace config
