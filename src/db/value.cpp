/*
 * Reads a row's columns by type: a NULL, or a type the reader does not take, gives an empty or
 * zero value instead of an error, while an index past the row throws std::out_of_range.
 */
#include "db/value.hpp"

namespace db {

std::string Row::Text(std::size_t i) const {
  if (const auto* s = std::get_if<std::string>(&values.at(i))) return *s;
  if (const auto* n = std::get_if<std::int64_t>(&values.at(i))) return std::to_string(*n);
  return {};
}

std::string Row::TakeText(std::size_t i) {
  // After the move the column holds an unspecified text, so it must not be read again.
  if (auto* s = std::get_if<std::string>(&values.at(i))) return std::move(*s);
  return Text(i);
}

std::int64_t Row::Int(std::size_t i) const {
  // Text is not parsed: a column holding "42" as text reads as 0.
  if (const auto* n = std::get_if<std::int64_t>(&values.at(i))) return *n;
  return 0;
}

common::Time Row::TimeAt(std::size_t i) const {
  if (const auto* t = std::get_if<common::Time>(&values.at(i))) return *t;
  return common::kZeroTime;
}

common::NullTime Row::NullTimeAt(std::size_t i) const {
  if (const auto* t = std::get_if<common::Time>(&values.at(i))) return {*t, true};
  return {};
}

common::Date Row::DateAt(std::size_t i) const {
  if (const auto* d = std::get_if<common::Date>(&values.at(i))) return *d;
  return common::kZeroDate;
}

}  // namespace db
