// The JSON writer every answer body goes through.
//
// Output is compact (no blanks, no trailing newline). Strings are escaped as
// text/json_string.hpp describes, so any stored text can be sent safely.
// Objects are written in the order the caller gives the keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Bool(bool value);
  // A value that is already JSON text.
  void Raw(std::string_view json);

  // Shorthand for Key + String / Int.
  void Member(std::string_view key, std::string_view text) {
    Key(key);
    String(text);
  }
  void Member(std::string_view key, std::int64_t value) {
    Key(key);
    Int(value);
  }

 private:
  void Open(char c);
  void Close(char c);
  void BeforeValue();

  std::string& out_;
  bool need_comma_ = false;
};

// A one-member object {"<key>":"<text>"}: the error and message bodies.
std::string SingleMember(std::string_view key, std::string_view text);

}  // namespace json
