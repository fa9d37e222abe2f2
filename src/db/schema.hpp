// How a table is described: its columns, foreign keys and indexes. The store
// writes one description per table; the migration brings the database up to
// it, and statements take their column lists from it.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "db/session.hpp"

namespace db {

struct ColumnDef {
  std::string_view name;
  std::string_view sql_type;              // as written in CREATE and ALTER statements
  std::string_view data_type;             // information_schema DATA_TYPE
  std::optional<std::int64_t> length;     // CHARACTER_MAXIMUM_LENGTH to expect
  std::optional<std::int64_t> precision;  // DATETIME_PRECISION to expect
  bool primary = false;
  std::string_view collation = {};  // COLLATION_NAME to expect; empty: any
  // Runs once, right after the column was changed to the definition above.
  common::Status (*after_change)(Session&) = nullptr;
  // Part of a key that made it NOT NULL, or defined with its own key: added
  // when missing, never changed afterwards.
  bool key_part = false;
  // Not a member of the table's record: kept by the database for its keys
  // (an auto-numbered or generated column) or written by statements of its
  // own. Left out of select lists and inserts.
  bool internal = false;
};

struct ForeignKeyDef {
  std::string_view name;
  std::string_view column;
  std::string_view table;
};

struct IndexDef {
  std::string_view name;
  std::string_view columns;  // as written inside the parentheses
  bool unique = false;
  // Runs before a missing index is created (makes the rows fit a unique key).
  common::Status (*before_create)(Session&) = nullptr;
  bool fulltext = false;  // a FULLTEXT index (words of text columns)
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;
  // A primary key over several columns, as written inside the parentheses
  // (a single-column one is marked on its column instead), and what makes
  // an existing table's rows fit it before it is added.
  std::string_view primary_key = {};
  common::Status (*before_primary_key)(Session&) = nullptr;
};

// Column kinds the tables use.
ColumnDef IdColumn();
ColumnDef VarcharColumn(std::string_view name);
ColumnDef LongTextColumn(std::string_view name);
ColumnDef TinyIntColumn(std::string_view name);
ColumnDef BigIntColumn(std::string_view name);
ColumnDef DateColumn(std::string_view name);
ColumnDef DateTimeColumn(std::string_view name);

// The table's columns in order (its internal ones left out), quoted and
// separated by commas, for a select list. A column named in `blank` is selected as NULL instead, so
// a row reader finds every column at its place without the value being read. With `alias`, each
// column is qualified by it ("c.`id`").
std::string ColumnList(const TableDef& table, std::initializer_list<std::string_view> blank = {},
                       std::string_view alias = {});
// How many columns ColumnList selects.
std::size_t SelectedColumnCount(const TableDef& table);
// "INSERT INTO `t` (<every column but the internal ones>) VALUES (?,…)".
std::string InsertStatement(const TableDef& table);

}  // namespace db
