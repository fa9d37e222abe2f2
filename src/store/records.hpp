// The stored records (one per table) and the in-memory records they are
// made from.
#pragma once

#include <cstdint>
#include <string>

#include "auth/identifier.hpp"
#include "common/time.hpp"

namespace store {

struct Gender {
  int gender = 0;
};
inline constexpr Gender Male{0};
inline constexpr Gender Female{1};
inline constexpr Gender NonBinary{2};

struct ChatType {
  int chat_type = 0;
};
inline constexpr ChatType Direct{0};
inline constexpr ChatType Group{1};

// A row of user_tables.
struct UserTable {
  std::string id;  // 20-character identifier text
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string password;  // password digest; empty where the column was not read
  std::int8_t gender = 0;
  std::string email;
  common::Date date_of_birth = common::kZeroDate;
  common::Time created_time = common::kZeroTime;
  common::NullTime deleted_time;
};

// A row of chat_tables.
struct ChatTable {
  std::string id;  // 40 hexadecimal characters
  std::string name;
  common::Time created_time = common::kZeroTime;
  common::NullTime deleted_time;
  std::int8_t type = 0;
};

// A row of contact_tables: a one-way link from its owner to a contact.
struct ContactTable {
  std::string user_table_id;
  std::string contact_id;
  UserTable contact;  // filled when the links are listed
};

// A row of chat_members.
struct ChatMember {
  std::string user_table_id;
  UserTable user_table;
  std::string chat_table_id;
  ChatTable chat_table;
  common::Time joined_time = common::kZeroTime;
  common::NullTime left_time;
};

// A row of messages.
struct Message {
  std::int64_t id = 0;
  std::string user_table_id;
  UserTable user_table;
  std::string chat_table_id;
  ChatTable chat_table;
  std::string content;
};

// The account as the service builds it before storing it.
struct User {
  auth::ObjectId id{};
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string password;  // the digest, never the password itself
  Gender gender;
  std::string email;
  common::Date date_of_birth = common::kZeroDate;
  common::Time created_time = common::kZeroTime;
  common::Time deleted_time = common::kZeroTime;  // never stored
};

UserTable ConvertUserToUserTable(const User& user);

}  // namespace store
