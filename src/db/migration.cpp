/*
 * Compares table descriptions with information_schema and issues the CREATE and ALTER statements
 * that close the gap. A missing table is created with its columns and keys in one statement; an
 * existing one passes through columns, foreign keys and composite primary key in that order. Both
 * paths end in the index step. Each step looks at the live database first, so a repeated run skips
 * what it finds in place, and the first error travels straight up to the caller.
 */
#include "db/migration.hpp"

#include <fmt/format.h>

#include <string>

namespace db {
namespace {

std::string ForeignKeyClause(const ForeignKeyDef& fk) {
  return fmt::format("CONSTRAINT `{}` FOREIGN KEY (`{}`) REFERENCES `{}`(`id`)", fk.name, fk.column,
                     fk.table);
}

std::string CreateStatement(const TableDef& t) {
  std::string sql = fmt::format("CREATE TABLE `{}` (", t.name);
  std::string primary;
  for (const auto& c : t.columns) {
    sql += fmt::format("`{}` {},", c.name, c.sql_type);
    if (c.primary) primary = c.name;
  }
  // A composite key wins over a column marked primary. It is inserted without backquotes because
  // it is already written as a list, while a single column name gets them here.
  if (!t.primary_key.empty()) {
    sql += fmt::format("PRIMARY KEY ({}),", t.primary_key);
  } else if (!primary.empty()) {
    sql += fmt::format("PRIMARY KEY (`{}`),", primary);
  }
  for (const auto& fk : t.foreign_keys) sql += ForeignKeyClause(fk) + ",";
  // Each part above ends in a comma, so the last one goes before the closing parenthesis. This
  // relies on the table having at least one column; otherwise the opening parenthesis would be
  // removed.
  sql.pop_back();
  sql += ")";
  return sql;
}

// Checks length, precision and collation where the description gives them; an unset one accepts
// any live value. A live varchar(191) differs from a VarcharColumn, which expects 255.
bool ColumnDiffers(const ColumnDef& def, const Row& live) {
  // live: DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, DATETIME_PRECISION, IS_NULLABLE,
  //       COLUMN_DEFAULT, COLUMN_COMMENT, COLLATION_NAME
  if (live.Text(0) != def.data_type) return true;
  if (!def.collation.empty() && live.Text(6) != def.collation) return true;
  if (def.length && live.Int(1) != *def.length) return true;
  if (def.precision && live.Int(2) != *def.precision) return true;
  // Described columns are expected to be nullable. Key columns are NOT NULL, which is why the
  // caller keeps primary and key_part columns away from this check: they would be altered on each
  // run.
  if (live.Text(3) != "YES") return true;
  const Value& dflt = live.values.at(4);
  // MariaDB can report a nullable column without a default as the text NULL, so that text counts
  // as no default, just like a real null.
  if (!std::holds_alternative<std::monostate>(dflt) && live.Text(4) != "NULL") return true;
  return !live.Text(5).empty();
}

// Runs `create` unless `lookup` (with `params`) finds a row.
common::Status CreateIfAbsent(Session& s, std::string_view lookup,
                              std::initializer_list<Param> params, const std::string& create) {
  auto live = s.Query(lookup, params);
  if (!live) return std::unexpected(live.error());
  if (!live->empty()) return {};
  if (auto r = s.Exec(create, {}); !r) return std::unexpected(r.error());
  return {};
}

// Adds the columns the live table lacks and changes those that differ from
// their description, running each column's follow-up after a change.
common::Status MigrateColumns(Session& s, const TableDef& t) {
  for (const auto& c : t.columns) {
    auto live = s.Query(
        "SELECT DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, DATETIME_PRECISION, IS_NULLABLE, "
        "COLUMN_DEFAULT, COLUMN_COMMENT, COLLATION_NAME FROM information_schema.COLUMNS WHERE "
        "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
        {t.name, c.name});
    if (!live) return std::unexpected(live.error());
    std::string sql;
    if (live->empty()) {
      sql = fmt::format("ALTER TABLE `{}` ADD `{}` {}", t.name, c.name, c.sql_type);
    } else if (!c.primary && !c.key_part && ColumnDiffers(c, live->front())) {
      sql = fmt::format("ALTER TABLE `{}` MODIFY COLUMN `{}` {}", t.name, c.name, c.sql_type);
    }
    if (sql.empty()) continue;
    if (auto r = s.Exec(sql, {}); !r) return std::unexpected(r.error());
    // Reached after an ADD as well as a MODIFY; a column that already matched has left through the
    // continue above.
    if (c.after_change != nullptr) {
      if (auto r = c.after_change(s); !r) return r;
    }
  }
  return {};
}

// Adds the foreign keys the live table lacks.
common::Status MigrateForeignKeys(Session& s, const TableDef& t) {
  for (const auto& fk : t.foreign_keys) {
    // The lookup goes by constraint name, so a key whose column or target changes needs a new name
    // to be added.
    auto added = CreateIfAbsent(
        s,
        "SELECT 1 FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
        "DATABASE() AND TABLE_NAME = ? AND CONSTRAINT_NAME = ? AND CONSTRAINT_TYPE = "
        "'FOREIGN KEY'",
        {t.name, fk.name}, fmt::format("ALTER TABLE `{}` ADD {}", t.name, ForeignKeyClause(fk)));
    if (!added) return added;
  }
  return {};
}

// Adds the composite primary key to a table that has none, after making
// its rows fit it.
common::Status MigratePrimaryKey(Session& s, const TableDef& t) {
  if (t.primary_key.empty()) return {};
  auto live = s.Query(
      "SELECT 1 FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND INDEX_NAME = 'PRIMARY'",
      {t.name});
  if (!live) return std::unexpected(live.error());
  // Any existing primary key ends the step, whatever its columns, because the index name PRIMARY
  // is the same for all of them.
  if (!live->empty()) return {};
  if (t.before_primary_key != nullptr) {
    // Must come before the ALTER, which fails if rows share the same key values.
    if (auto r = t.before_primary_key(s); !r) return r;
  }
  auto added =
      s.Exec(fmt::format("ALTER TABLE `{}` ADD PRIMARY KEY ({})", t.name, t.primary_key), {});
  if (!added) return std::unexpected(added.error());
  return {};
}

// Creates the indexes the live table lacks, each after its preparation.
common::Status MigrateIndexes(Session& s, const TableDef& t) {
  for (const auto& index : t.indexes) {
    auto live = s.Query(
        "SELECT 1 FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? AND INDEX_NAME = ?",
        {t.name, index.name});
    if (!live) return std::unexpected(live.error());
    // Leaving here also skips before_create, so the preparation does not touch the rows of a table
    // that already has the index.
    if (!live->empty()) continue;
    if (index.before_create != nullptr) {
      if (auto r = index.before_create(s); !r) return r;
    }
    auto created = s.Exec(fmt::format("CREATE {}INDEX `{}` ON `{}` ({})",
                                      index.fulltext ? "FULLTEXT "
                                      : index.unique ? "UNIQUE "
                                                     : "",
                                      index.name, t.name, index.columns),
                          {});
    if (!created) return std::unexpected(created.error());
  }
  return {};
}

// Creates the table, or brings an existing one's columns, foreign keys and
// primary key up to its description; then its indexes either way.
common::Status MigrateTable(Session& s, const TableDef& t) {
  auto exists = s.Query(
      "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
      {t.name});
  if (!exists) return std::unexpected(exists.error());
  if (exists->empty()) {
    if (auto r = s.Exec(CreateStatement(t), {}); !r) return std::unexpected(r.error());
  } else {
    // Columns come first because the keys and indexes that follow may name a column that was just
    // added.
    if (auto r = MigrateColumns(s, t); !r) return r;
    if (auto r = MigrateForeignKeys(s, t); !r) return r;
    if (auto r = MigratePrimaryKey(s, t); !r) return r;
  }
  // CreateStatement writes no indexes, so a newly created table needs this step too.
  return MigrateIndexes(s, t);
}

}  // namespace

common::Status Migrate(Session& session, const std::vector<TableDef>& tables) {
  for (const auto& t : tables) {
    // Tables finished before a failure stay changed: MariaDB commits each CREATE and ALTER
    // implicitly, so an enclosing transaction could not undo them.
    if (auto r = MigrateTable(session, t); !r) return r;
  }
  return {};
}

}  // namespace db
