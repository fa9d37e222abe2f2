// Creating the five tables and bringing existing ones up to date.
//
// Tables are handled so that each comes after the tables its foreign keys
// refer to: chat_tables, user_tables, chat_members, messages, contact_tables.
// A missing table is created whole; an existing one gets its missing columns,
// its differing columns changed (primary keys excepted) and its missing
// foreign keys and indexes added. Nothing is ever dropped, so every row stays.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "db/session.hpp"

namespace db {

// The collation of user_tables.username. Letters compare without regard to
// case; any other difference between two names keeps them apart. Lookups by
// username and the username lock both follow it.
inline constexpr std::string_view kUsernameCollation = "utf8mb4_uca1400_as_ci";
inline constexpr std::string_view kUsernameColumnType =
    "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci";

// Stops at the first failing step and returns its error.
common::Status Migrate(Session& session);

}  // namespace db
