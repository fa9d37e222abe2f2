// Request records shaped like the service's (text members, a small whole
// number, times and a list of nested records) for the binding tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/time.hpp"

namespace jsontest {

struct Inner {
  static constexpr std::string_view kName = "Inner";
  std::string Username;
  std::int8_t Gender = 0;
  common::Time CreatedTime = common::kZeroTime;
  common::NullTime DeletedTime;
  template <class F>
  void Fields(F&& f) {
    f("Username", Username);
    f("Gender", Gender);
    f("CreatedTime", CreatedTime);
    f("DeletedTime", DeletedTime);
  }
};

struct Form {
  static constexpr std::string_view kName = "Form";
  std::string username;
  std::string password;
  std::vector<Inner> users;
  template <class F>
  void Fields(F&& f) {
    f("username", username);
    f("password", password);
    f("users", users);
  }
};

}  // namespace jsontest
