// Creating the five tables and bringing existing ones up to date.
//
// Tables are handled so that each comes after the tables its foreign keys
// refer to: chat_tables, user_tables, chat_members, messages, contact_tables.
// A missing table is created whole; an existing one gets its missing columns,
// its differing columns changed (primary keys excepted) and its missing
// foreign keys and indexes added. Nothing is ever dropped, so every row stays.
#pragma once

#include "common/error.hpp"
#include "db/session.hpp"

namespace db {

// Stops at the first failing step and returns its error.
common::Status Migrate(Session& session);

}  // namespace db
