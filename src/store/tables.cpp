#include "store/tables.hpp"

#include "db/migration.hpp"
#include "log/log.hpp"
#include "store/procedures.hpp"
#include "store/texts.hpp"

namespace store {
namespace {

using db::DateTimeColumn;
using db::IdColumn;
using db::LongTextColumn;
using db::TinyIntColumn;
using db::VarcharColumn;

// Rows that name the same user and chat become one, so that the unique key
// can be added: the earliest joined time is kept, and the membership counts
// as left only when every copy had left (then the latest leaving time).
common::Status FoldDuplicateMemberships(db::Session& s) {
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
common::Status ReportSharedUsernames(db::Session& s) {
  auto rows = s.Query(
      "SELECT MIN(`username`), COUNT(*), GROUP_CONCAT(`id` ORDER BY `id` SEPARATOR ',') "
      "FROM `user_tables` GROUP BY `username` HAVING COUNT(*) > 1 LIMIT 1000",
      {});
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    logging::Printf(kLogSharedUsername, r.Text(0), r.Int(1), r.Text(2));
  }
  return {};
}

// The username column under its collation: letters compare without regard to
// case, every other difference (accents, characters outside the Basic
// Multilingual Plane) keeps names apart.
db::ColumnDef Username() {
  db::ColumnDef c = db::LongTextColumn("username");
  c.sql_type = kUsernameColumnType;
  c.collation = kUsernameCollation;
  c.after_change = ReportSharedUsernames;
  return c;
}

}  // namespace

const db::TableDef& ChatTables() {
  static const db::TableDef table{
      "chat_tables",
      {IdColumn(), LongTextColumn("name"), DateTimeColumn("created_time"),
       DateTimeColumn("deleted_time"), TinyIntColumn("type")},
      {},
      {}};
  return table;
}

const db::TableDef& UserTables() {
  static const db::TableDef table{
      "user_tables",
      {IdColumn(), Username(), LongTextColumn("first_name"), LongTextColumn("last_name"),
       LongTextColumn("password"), TinyIntColumn("gender"), VarcharColumn("email"),
       db::DateColumn("date_of_birth"), DateTimeColumn("created_time"),
       DateTimeColumn("deleted_time")},
      {},
      // Keeps login and every lookup by username from scanning the table.
      {{"idx_user_tables_username", "`username`(191)"}}};
  return table;
}

const db::TableDef& ChatMembers() {
  static const db::TableDef table{"chat_members",
                                  {VarcharColumn("user_table_id"), VarcharColumn("chat_table_id"),
                                   DateTimeColumn("joined_time"), DateTimeColumn("left_time")},
                                  {{"fk_chat_members_user_table", "user_table_id", "user_tables"},
                                   {"fk_chat_members_chat_table", "chat_table_id", "chat_tables"}},
                                  // One membership per user and chat.
                                  {{"uq_chat_members_chat_user", "`chat_table_id`,`user_table_id`",
                                    true, FoldDuplicateMemberships}}};
  return table;
}

const db::TableDef& Messages() {
  static const db::TableDef table{"messages",
                                  {{"id", "bigint AUTO_INCREMENT", "bigint", {}, {}, true},
                                   VarcharColumn("user_table_id"),
                                   VarcharColumn("chat_table_id"),
                                   LongTextColumn("content")},
                                  {{"fk_messages_user_table", "user_table_id", "user_tables"},
                                   {"fk_messages_chat_table", "chat_table_id", "chat_tables"}},
                                  {}};
  return table;
}

const db::TableDef& ContactTables() {
  static const db::TableDef table{"contact_tables",
                                  {VarcharColumn("user_table_id"), VarcharColumn("contact_id")},
                                  {{"fk_contact_tables_user_table", "user_table_id", "user_tables"},
                                   {"fk_contact_tables_contact", "contact_id", "user_tables"}},
                                  {}};
  return table;
}

// The event log that live connections are fed from: range reads by sequence
// (the primary key), removal of old rows by age.
const db::TableDef& Events() {
  static const db::TableDef table{"events",
                                  {{"seq", "bigint", "bigint", {}, {}, true},
                                   VarcharColumn("type"),
                                   VarcharColumn("chat_id"),
                                   LongTextColumn("payload"),
                                   DateTimeColumn("created_time")},
                                  {},
                                  {{"idx_events_created_time", "`created_time`"}}};
  return table;
}

// One row: the newest event sequence number handed out.
const db::TableDef& EventSequence() {
  static const db::TableDef table{"event_sequence", {IdColumn(), db::BigIntColumn("last")}, {}, {}};
  return table;
}

std::vector<db::TableDef> Tables() {
  return {ChatTables(),    UserTables(), ChatMembers(),  Messages(),
          ContactTables(), Events(),     EventSequence()};
}

common::Status Migrate(db::Session& session) {
  if (auto migrated = db::Migrate(session, Tables()); !migrated) return migrated;
  return CreateProcedures(session);
}

}  // namespace store
