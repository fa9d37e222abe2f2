// Store operations: everything the handlers ask of the database.
//
// A Store works on one request's Session. Every error it returns wraps the
// lower error with the operation's own prefix, so the not-found error stays
// testable (common::ErrorKind::kNotFound) where the operation keeps it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/session.hpp"
#include "store/records.hpp"

namespace store {

// Whether an update writes the gender. By default a gender of 0 counts as
// "not given" and is left out; kAlways writes it whatever its value, for a
// caller that knows a 0 is an explicit Male.
enum class GenderWrite { kIfSet, kAlways };

class Store {
 public:
  explicit Store(db::Session& session) : session_(session) {}

  db::Session& Session() { return session_; }

  // Users.
  common::Status CreateUser(const User& user);
  common::Result<UserTable> ReadUserByUsername(std::string_view username);
  // Reads every column but the password digest and the deletion time.
  common::Result<UserTable> ReadUser(std::string_view id);
  // Writes the non-empty username, names, password digest, a gender other
  // than 0 (any gender with GenderWrite::kAlways) and a set date of birth;
  // never the id, e-mail or times. All in one statement.
  common::Status UpdateUser(std::string_view id, const UserTable& new_info,
                            GenderWrite gender_write = GenderWrite::kIfSet);
  // True when an account other than `id` has `username`.
  common::Result<bool> IsUsernameTakenByOther(std::string_view username, std::string_view id);
  common::Status DeleteUser(std::string_view id);

 private:
  db::Session& session_;
};

// Reads a full user row selected with the column list below.
UserTable UserFromRow(const db::Row& row);
inline constexpr std::string_view kUserColumns =
    "`id`,`username`,`first_name`,`last_name`,`password`,`gender`,`email`,`date_of_birth`,"
    "`created_time`,`deleted_time`";

}  // namespace store
