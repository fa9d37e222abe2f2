// The Store's operations on user accounts: creating, reading, updating and
// deleting them, and the username rules that keep names single.
#include <fmt/format.h>

#include "log/log.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "store/texts.hpp"

namespace store {

// Copies the account into the row that CreateUser inserts. The deleted time is not set here, so it
// keeps the row's default, and the id is stored in its text form.
UserTable ConvertUserToUserTable(const User& user) {
  UserTable row;
  row.id = auth::IdText(user.id);
  row.username = user.username;
  row.first_name = user.first_name;
  row.last_name = user.last_name;
  row.password = user.password;
  // Only 1 and 2 pass through; any other number, such as 7 or -1, is stored as 0. The narrowing to
  // eight bits therefore never loses anything.
  int g = user.gender.gender;
  row.gender = static_cast<std::int8_t>(g == 1 || g == 2 ? g : 0);
  row.email = user.email;
  row.date_of_birth = user.date_of_birth;
  row.created_time = user.created_time;
  return row;
}

// Built once, on the first call. The order is that of UserTables(), and UserFromRow depends on it
// because it reads by position.
const std::string& UserColumns() {
  static const std::string columns = db::ColumnList(UserTables());
  return columns;
}

// Reads ten neighbouring columns, with `first` as the position of the id, so a row may carry other
// columns before the user's. With `first` = 2 the username comes from 3 and the deleted time from
// 11. A change to the order of the visible columns in UserTables() has to be made here too.
UserTable UserFromRow(const db::Row& r, std::size_t first) {
  UserTable u;
  u.id = r.Text(first);
  u.username = r.Text(first + 1);
  u.first_name = r.Text(first + 2);
  u.last_name = r.Text(first + 3);
  u.password = r.Text(first + 4);
  u.gender = static_cast<std::int8_t>(r.Int(first + 5));
  u.email = r.Text(first + 6);
  u.date_of_birth = r.DateAt(first + 7);
  u.created_time = r.TimeAt(first + 8);
  u.deleted_time = r.NullTimeAt(first + 9);
  return u;
}

// The values are bound by position, so they must stay in the column order of UserTables().
// ClaimUsername looks at the kind and text of the error returned here to recognise a name that was
// taken meanwhile.
common::Status Store::CreateUser(const User& user) {
  UserTable row = ConvertUserToUserTable(user);
  static const std::string sql = db::InsertStatement(UserTables());
  auto r = session_.Exec(
      sql, {row.id, row.username, row.first_name, row.last_name, db::Secret(row.password),
            row.gender, row.email, row.date_of_birth, row.created_time, row.deleted_time});
  if (!r) return common::Fail(common::Error::Wrap(kCreateUserFailed, r.error()));
  return {};
}

// The comparison follows the column's collation, so "Anna" also finds "anna". Older accounts may
// share a name; the ordering makes the lowest id win each time. Deleted accounts are not filtered
// out.
common::Result<UserTable> Store::ReadUserByUsername(std::string_view username) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM `user_tables` WHERE username\t = ? ORDER BY `user_tables`.`id` LIMIT 1",
      UserColumns());
  auto row = session_.First(sql, {username});
  if (!row) return common::Fail(common::Error::Wrap(kReadUserFailed, row.error()));
  return UserFromRow(*row);
}

// The password gets special treatment in this column list, which must still fill ten positions for
// UserFromRow to read the later fields correctly.
common::Result<UserTable> Store::ReadUser(std::string_view id) {
  static const std::string sql =
      fmt::format("SELECT {} FROM `user_tables` WHERE id = ? ORDER BY `user_tables`.`id` LIMIT 1",
                  db::ColumnList(UserTables(), {"password"}));
  auto row = session_.First(sql, {id});
  if (!row) return common::Fail(common::Error::Wrap(kReadUserFailed, row.error()));
  return UserFromRow(*row);
}

// Writes only the fields that carry a value: empty text and the zero date mean "leave as is", so
// neither can be used to clear a column. An id that matches no row is not reported as an error.
common::Status Store::UpdateUser(std::string_view id, const UserTable& n,
                                 GenderWrite gender_write) {
  std::string sets;
  std::vector<db::Param> params;
  // Text and parameters grow together, so the placeholders match by position: a first name and
  // gender 2 give "`first_name`=?,`gender`=?" with two values. The column name goes straight into
  // the statement, so pass only fixed names.
  auto set = [&](std::string_view column, db::Param value) {
    if (!sets.empty()) sets += ',';
    sets += fmt::format("`{}`=?", column);
    params.push_back(std::move(value));
  };
  if (!n.username.empty()) {
    set("username", n.username);
    // A new name is held by this account alone (the unique key sees to it),
    // whatever it shared before.
    sets += ",`username_shared`=NULL";
  }
  if (!n.first_name.empty()) set("first_name", n.first_name);
  if (!n.last_name.empty()) set("last_name", n.last_name);
  if (!n.password.empty()) set("password", db::Secret(n.password));
  // 0 is both "not given" and a real stored value; kAlways lets a caller write it.
  if (n.gender != 0 || gender_write == GenderWrite::kAlways) {
    set("gender", static_cast<int>(n.gender));
  }
  if (n.date_of_birth != common::kZeroDate) set("date_of_birth", db::Param(n.date_of_birth));
  // With nothing to set, the statement would have an empty SET list and fail to parse.
  if (params.empty()) return {};
  // The id goes last because its placeholder follows those of the SET list.
  params.emplace_back(id);
  auto r = session_.Exec(fmt::format("UPDATE `user_tables` SET {} WHERE ID=?", sets), params);
  if (!r) return common::Fail(common::Error::Wrap(kUpdateUserFailed, r.error()));
  return {};
}

// Test and write are one statement, so a password changed since the caller read it is not
// overwritten. The cast makes the comparison bytewise, where letter case counts.
common::Result<bool> Store::ReplacePassword(std::string_view id, std::string_view expected,
                                            std::string_view replacement) {
  auto r = session_.Exec(
      "UPDATE `user_tables` SET `password`=? WHERE `id` = ? AND `password` = CAST(? AS BINARY)",
      {db::Secret(std::string(replacement)), id, db::Secret(std::string(expected))});
  if (!r) return common::Fail(common::Error::Wrap(kReplacePasswordFailed, r.error()));
  // False does not tell an unknown id from a stored password that differs.
  return r->affected_rows > 0;
}

// Leaving out the account's own row lets it change only the case of its name, as from "anna" to
// "Anna".
common::Result<bool> Store::IsUsernameTakenByOther(std::string_view username, std::string_view id) {
  auto rows = session_.Query(
      "SELECT 1 FROM `user_tables` WHERE `username` = ? AND `id` <> ? LIMIT 1", {username, id});
  if (!rows) return common::Fail(common::Error::Wrap(kReadUserFailed, rows.error()));
  return !rows->empty();
}

// Runs `taken` first and `write` only if the name is free. The claim carries an error for a failed
// test or write, but not for a taken name.
NameClaim Store::ClaimUsername(const std::function<common::Result<bool>()>& taken,
                               const std::function<common::Status()>& write) {
  NameClaim claim;
  auto is_taken = taken();
  if (!is_taken) {
    claim.outcome = NameClaim::kTestFailed;
    claim.error = is_taken.error();
    return claim;
  }
  if (*is_taken) {
    claim.outcome = NameClaim::kTaken;
    return claim;
  }
  // The test and the write are not one step: a simultaneous claim of the
  // same name, through any process or database node, may come between.
  // The unique key on live usernames refuses the second write; it is
  // answered as if the test had found the name.
  if (auto written = write(); !written) {
    // Both conditions are needed: a repeated primary key is a duplicate too, but says nothing
    // about the name. The match relies on the key's name appearing in the error text.
    bool name_key = written.error().Is(common::ErrorKind::kDuplicateKey) &&
                    written.error().Text().find(kLiveUsernameKey) != std::string::npos;
    claim.outcome = name_key ? NameClaim::kTaken : NameClaim::kWriteFailed;
    if (!name_key) claim.error = written.error();
  }
  return claim;
}

// Only "not found" counts as free. Any other failure is logged and passed on, so a broken read
// cannot let a claim proceed.
common::Result<bool> Store::IsUsernameTaken(std::string_view username) {
  auto found = ReadUserByUsername(username);
  if (found) return true;
  if (found.error().Is(common::ErrorKind::kNotFound)) return false;
  logging::Printf(kLogGetUserFailed, found.error().Text());
  return std::unexpected(found.error());
}

NameClaim Store::CreateUserIfNameFree(const User& user) {
  return ClaimUsername([&] { return IsUsernameTaken(user.username); },
                       [&] { return CreateUser(user); });
}

NameClaim Store::UpdateUserIfNameFree(std::string_view id, const UserTable& change,
                                      GenderWrite gender_write,
                                      const std::function<void()>& before_write) {
  return ClaimUsername([&] { return IsUsernameTakenByOther(change.username, id); },
                       [&] {
                         // Runs once the name has tested free, so not for a taken name or a failed
                         // test. The update after it can still fail.
                         before_write();
                         return UpdateUser(id, change, gender_write);
                       });
}

// Removes the row itself instead of setting its deleted time. The account is looked up first, so
// an unknown id ends here with its own error prefix.
common::Status Store::DeleteUser(std::string_view id) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM `user_tables` WHERE ID=? ORDER BY `user_tables`.`id` LIMIT 1", UserColumns());
  auto row = session_.First(sql, {id});
  if (!row) return common::Fail(common::Error::Wrap(kFindUserToDeleteFailed, row.error()));
  const std::string stored_id = row->Text(0);
  // What others made that names the account (a contact link either way, a
  // chat it was put in) goes with it, so nobody else can keep it alive. Its
  // own messages keep it: their foreign key refuses the last delete, and
  // the transaction leaves everything as it was.
  auto exec = [&](std::string_view statement, std::initializer_list<db::Param> params) {
    auto r = session_.Exec(statement, params);
    return r ? common::Status() : common::Fail(common::Error::Wrap(kDeleteUserFailed, r.error()));
  };
  return session_.Transaction([&]() -> common::Status {
    if (auto links = exec("DELETE FROM `contact_tables` WHERE `user_table_id` = ? OR "
                          "`contact_id` = ?",
                          {stored_id, stored_id});
        !links) {
      return links;
    }
    // Memberships in chats where the account has written stay. With messages in chat A and none in
    // chat B, only B's membership goes; the last delete is then refused and B's comes back.
    if (auto memberships = exec(
            "DELETE m FROM `chat_members` m WHERE m.`user_table_id` = ? AND NOT EXISTS (SELECT 1 "
            "FROM `messages` g WHERE g.`user_table_id` = ? AND g.`chat_table_id` = "
            "m.`chat_table_id`)",
            {stored_id, stored_id});
        !memberships) {
      return memberships;
    }
    // Must come last, since contact links and memberships refer to this row through foreign keys.
    return exec("DELETE FROM `user_tables` WHERE `user_tables`.`id` = ?", {stored_id});
  });
}

}  // namespace store
