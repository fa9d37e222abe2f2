#include "db/migration.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace db {
namespace {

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
};

struct TableDef {
  std::string_view name;
  std::vector<ColumnDef> columns;
  std::vector<ForeignKeyDef> foreign_keys;
  std::vector<IndexDef> indexes;
};

ColumnDef Id() { return {"id", "varchar(255)", "varchar", 255, {}, true}; }
ColumnDef Varchar(std::string_view name) { return {name, "varchar(255)", "varchar", 255, {}}; }
ColumnDef LongText(std::string_view name) { return {name, "longtext", "longtext", {}, {}}; }
ColumnDef TinyInt(std::string_view name) { return {name, "tinyint", "tinyint", {}, {}}; }
ColumnDef DateTime(std::string_view name) { return {name, "datetime(3) NULL", "datetime", {}, 3}; }

// Rows that name the same user and chat become one, so that the unique key
// can be added: the earliest joined time is kept, and the membership counts
// as left only when every copy had left (then the latest leaving time).
common::Status FoldDuplicateMemberships(Session& s) {
  return s.Transaction([&]() -> common::Status {
    const std::string_view steps[] = {
        "CREATE TEMPORARY TABLE `folded_chat_members` AS SELECT `user_table_id`,"
        "`chat_table_id`,MIN(`joined_time`) AS `joined_time`,"
        "IF(SUM(`left_time` IS NULL) > 0, NULL, MAX(`left_time`)) AS `left_time` "
        "FROM `chat_members` GROUP BY `chat_table_id`,`user_table_id` HAVING COUNT(*) > 1",
        "DELETE m FROM `chat_members` m JOIN `folded_chat_members` f ON "
        "m.`chat_table_id` = f.`chat_table_id` AND m.`user_table_id` = f.`user_table_id`",
        "INSERT INTO `chat_members` (`user_table_id`,`chat_table_id`,`joined_time`,`left_time`) "
        "SELECT `user_table_id`,`chat_table_id`,`joined_time`,`left_time` "
        "FROM `folded_chat_members`",
        "DROP TEMPORARY TABLE `folded_chat_members`",
    };
    for (auto sql : steps) {
      if (auto r = s.Exec(sql, {}); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

// Accounts whose usernames compare equal under the username collation are
// left as they are; each such name is reported once, when the collation is
// applied.
common::Status ReportSharedUsernames(Session& s) {
  auto rows = s.Query(
      "SELECT MIN(`username`), COUNT(*), GROUP_CONCAT(`id` ORDER BY `id` SEPARATOR ',') "
      "FROM `user_tables` GROUP BY `username` HAVING COUNT(*) > 1 LIMIT 1000",
      {});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    logging::Printf("username \"{}\" is shared by {} accounts: {}", r.Text(0), r.Int(1), r.Text(2));
  }
  return {};
}

// The username column under its collation: letters compare without regard to
// case, every other difference (accents, characters outside the Basic
// Multilingual Plane) keeps names apart.
ColumnDef Username() {
  ColumnDef c = LongText("username");
  c.sql_type = kUsernameColumnType;
  c.collation = kUsernameCollation;
  c.after_change = ReportSharedUsernames;
  return c;
}

// In dependency order: every table after the tables it refers to.
const std::vector<TableDef>& Tables() {
  static const std::vector<TableDef> tables = {
      {"chat_tables",
       {Id(), LongText("name"), DateTime("created_time"), DateTime("deleted_time"),
        TinyInt("type")},
       {},
       {}},
      {"user_tables",
       {Id(),
        Username(),
        LongText("first_name"),
        LongText("last_name"),
        LongText("password"),
        TinyInt("gender"),
        Varchar("email"),
        {"date_of_birth", "date", "date", {}, {}},
        DateTime("created_time"),
        DateTime("deleted_time")},
       {},
       // Keeps login and every lookup by username from scanning the table.
       {{"idx_user_tables_username", "`username`(191)"}}},
      {"chat_members",
       {Varchar("user_table_id"), Varchar("chat_table_id"), DateTime("joined_time"),
        DateTime("left_time")},
       {{"fk_chat_members_user_table", "user_table_id", "user_tables"},
        {"fk_chat_members_chat_table", "chat_table_id", "chat_tables"}},
       // One membership per user and chat.
       {{"uq_chat_members_chat_user", "`chat_table_id`,`user_table_id`", true,
         FoldDuplicateMemberships}}},
      {"messages",
       {{"id", "bigint AUTO_INCREMENT", "bigint", {}, {}, true},
        Varchar("user_table_id"),
        Varchar("chat_table_id"),
        LongText("content")},
       {{"fk_messages_user_table", "user_table_id", "user_tables"},
        {"fk_messages_chat_table", "chat_table_id", "chat_tables"}},
       {}},
      {"contact_tables",
       {Varchar("user_table_id"), Varchar("contact_id")},
       {{"fk_contact_tables_user_table", "user_table_id", "user_tables"},
        {"fk_contact_tables_contact", "contact_id", "user_tables"}},
       {}},
  };
  return tables;
}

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
  if (!primary.empty()) sql += fmt::format("PRIMARY KEY (`{}`),", primary);
  for (const auto& fk : t.foreign_keys) sql += ForeignKeyClause(fk) + ",";
  sql.pop_back();
  sql += ")";
  return sql;
}

bool ColumnDiffers(const ColumnDef& def, const Row& live) {
  // live: DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, DATETIME_PRECISION, IS_NULLABLE,
  //       COLUMN_DEFAULT, COLUMN_COMMENT, COLLATION_NAME
  if (live.Text(0) != def.data_type) return true;
  if (!def.collation.empty() && live.Text(6) != def.collation) return true;
  if (def.length && live.Int(1) != *def.length) return true;
  if (def.precision && live.Int(2) != *def.precision) return true;
  if (live.Text(3) != "YES") return true;
  const Value& dflt = live.values.at(4);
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

common::Status MigrateTable(Session& s, const TableDef& t) {
  auto exists = s.Query(
      "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
      {t.name});
  if (!exists) return std::unexpected(exists.error());
  if (exists->empty()) {
    if (auto r = s.Exec(CreateStatement(t), {}); !r) return std::unexpected(r.error());
  } else {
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
      } else if (!c.primary && ColumnDiffers(c, live->front())) {
        sql = fmt::format("ALTER TABLE `{}` MODIFY COLUMN `{}` {}", t.name, c.name, c.sql_type);
      }
      if (!sql.empty()) {
        if (auto r = s.Exec(sql, {}); !r) return std::unexpected(r.error());
        if (c.after_change != nullptr) {
          if (auto r = c.after_change(s); !r) return r;
        }
      }
    }
    for (const auto& fk : t.foreign_keys) {
      auto added = CreateIfAbsent(
          s,
          "SELECT 1 FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
          "DATABASE() AND TABLE_NAME = ? AND CONSTRAINT_NAME = ? AND CONSTRAINT_TYPE = "
          "'FOREIGN KEY'",
          {t.name, fk.name}, fmt::format("ALTER TABLE `{}` ADD {}", t.name, ForeignKeyClause(fk)));
      if (!added) return added;
    }
  }
  for (const auto& index : t.indexes) {
    auto live = s.Query(
        "SELECT 1 FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? AND INDEX_NAME = ?",
        {t.name, index.name});
    if (!live) return std::unexpected(live.error());
    if (!live->empty()) continue;
    if (index.before_create != nullptr) {
      if (auto r = index.before_create(s); !r) return r;
    }
    auto created =
        s.Exec(fmt::format("CREATE {}INDEX `{}` ON `{}` ({})", index.unique ? "UNIQUE " : "",
                           index.name, t.name, index.columns),
               {});
    if (!created) return std::unexpected(created.error());
  }
  return {};
}

}  // namespace

common::Status Migrate(Session& session) {
  for (const auto& t : Tables()) {
    if (auto r = MigrateTable(session, t); !r) return r;
  }
  return {};
}

}  // namespace db
