// Bringing the database up to a list of table descriptions.
//
// Tables are handled in the order given, which puts each after the tables its
// foreign keys refer to. A missing table is created whole; an existing one
// gets its missing columns, its differing columns changed (primary keys
// excepted) and its missing foreign keys and indexes added. Nothing is ever
// dropped, so every row stays.
#pragma once

#include <vector>

#include "common/error.hpp"
#include "db/schema.hpp"
#include "db/session.hpp"

namespace db {

// Stops at the first failing step and returns its error.
common::Status Migrate(Session& session, const std::vector<TableDef>& tables);

}  // namespace db
