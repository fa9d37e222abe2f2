// The tables: one description each (columns, keys, indexes), which both the
// migration and the statements of the store take their columns from.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"

namespace store {

// The collation of user_tables.username. Letters compare without regard to
// case; any other difference between two names keeps them apart. Lookups by
// username and the username lock both follow it.
inline constexpr std::string_view kUsernameCollation = "utf8mb4_uca1400_as_ci";
// The unique key that keeps a username with one live account.
inline constexpr std::string_view kLiveUsernameKey = "uq_user_tables_live_username";
inline constexpr std::string_view kUsernameColumnType =
    "longtext CHARACTER SET utf8mb4 COLLATE utf8mb4_uca1400_as_ci";

const db::TableDef& ChatTables();
const db::TableDef& UserTables();
const db::TableDef& ChatMembers();
const db::TableDef& Messages();
const db::TableDef& ContactTables();
const db::TableDef& Events();
const db::TableDef& EventSequence();

// Every table, each after the tables its foreign keys refer to.
std::vector<db::TableDef> Tables();

// Creates the tables or brings them up to date, then the stored procedures;
// stops at the first failing step and returns its error.
common::Status Migrate(db::Session& session);

}  // namespace store
