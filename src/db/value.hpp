// Values that travel between the service and the database.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/time.hpp"

namespace db {

// NULL, a whole number, a text, a DATETIME moment or a DATE day.
using Value = std::variant<std::monostate, std::int64_t, std::string, common::Time, common::Date>;

// A bound statement parameter. A secret one (a password digest) is shown as
// '***' wherever a statement is printed.
struct Param {
  Param(Value v, bool is_secret = false) : value(std::move(v)), secret(is_secret) {}
  Param(const char* text) : value(std::string(text)) {}
  Param(std::string_view text) : value(std::string(text)) {}
  Param(const std::string& text) : value(text) {}
  Param(std::string&& text) : value(std::move(text)) {}
  template <std::integral T>
  Param(T v) : value(static_cast<std::int64_t>(v)) {}
  Param(common::Time t) : value(t) {}
  Param(common::Date d) : value(d) {}
  Param(common::NullTime t) : value(t.valid ? Value(t.time) : Value()) {}

  Value value;
  bool secret = false;
};

inline Param Secret(std::string text) { return Param(Value(std::move(text)), true); }

// One row of a result; columns in the order the statement selected them.
struct Row {
  std::vector<Value> values;

  std::string Text(std::size_t i) const;
  // Text(i), moved out of the row rather than copied: for a caller that
  // owns the row and reads each column once.
  std::string TakeText(std::size_t i);
  std::int64_t Int(std::size_t i) const;
  common::Time TimeAt(std::size_t i) const;  // NULL reads as the zero time
  common::NullTime NullTimeAt(std::size_t i) const;
  common::Date DateAt(std::size_t i) const;  // NULL reads as the zero date
};

struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t insert_id = 0;
};

}  // namespace db
