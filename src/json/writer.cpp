/*
 * Appends JSON text to the caller's string, with one flag deciding where commas go. Nesting and
 * key order are not checked, so the caller must pair the calls properly.
 */
#include "json/writer.hpp"

#include <charconv>

#include "text/json_string.hpp"

namespace json {
// An array of 1 and 2 gives [1,2]: Open clears the flag, the 1 sets it.
void Writer::BeforeValue() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::Open(char c) {
  BeforeValue();
  out_ += c;
  need_comma_ = false;
}

void Writer::Close(char c) {
  out_ += c;
  need_comma_ = true;
}

void Writer::Key(std::string_view key) {
  if (need_comma_) out_ += ',';
  text::AppendJsonString(out_, key);
  out_ += ':';
  // Stops the value from putting a comma after the colon.
  need_comma_ = false;
}

void Writer::String(std::string_view text) {
  BeforeValue();
  text::AppendJsonString(out_, text);
}

void Writer::Int(std::int64_t value) {
  BeforeValue();
  // The longest int64 takes 20 characters, sign included.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

std::string SingleMember(std::string_view key, std::string_view text) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Member(key, text);
  w.EndObject();
  return out;
}

}  // namespace json
