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

// A migration step of one statement.
common::Status ExecStep(db::Session& s, std::string_view sql) {
  if (auto r = s.Exec(sql, {}); !r) return std::unexpected(r.error());
  return {};
}

// Rows that name the same user and chat become one, so that the unique key
// can be added: the earliest joined time is kept, and the membership counts
// as left only when every copy had left (then the latest leaving time).
common::Status FoldDuplicateMemberships(db::Session& s) {
  return s.Transaction([&]() -> common::Status {
    // A membership without its user or chat names nothing; the pair cannot
    // become a key with it.
    auto gone = ExecStep(
        s, "DELETE FROM `chat_members` WHERE `user_table_id` IS NULL OR `chat_table_id` IS NULL");
    if (!gone) return gone;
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
      if (auto r = ExecStep(s, sql); !r) return r;
    }
    return {};
  });
}

// Rows that name the same pair twice keep only the first written, so that
// the pair can become the primary key.
common::Status FoldDuplicateContacts(db::Session& s) {
  // A link without both ends names nothing; the pair cannot become a key
  // with it.
  auto gone = ExecStep(
      s, "DELETE FROM `contact_tables` WHERE `user_table_id` IS NULL OR `contact_id` IS NULL");
  if (!gone) return gone;
  return ExecStep(s,
                  "DELETE c FROM `contact_tables` c JOIN `contact_tables` d ON "
                  "c.`user_table_id` = d.`user_table_id` AND c.`contact_id` = d.`contact_id` AND "
                  "c.`stored_order` > d.`stored_order`");
}

// Accounts that shared a username before names were kept single (see
// LiveUsername) stay as they are; all but the first of each such name are
// marked, so that the unique key can be added and the first keeps the name.
common::Status MarkSharedUsernames(db::Session& s) {
  return ExecStep(
      s,
      "UPDATE `user_tables` u JOIN (SELECT MIN(`id`) AS `kept`, `username` FROM `user_tables` "
      "WHERE `deleted_time` IS NULL AND `username_shared` IS NULL GROUP BY `username` "
      "HAVING COUNT(*) > 1) d ON u.`username` = d.`username` AND u.`id` <> d.`kept` "
      "SET u.`username_shared` = 1 WHERE u.`deleted_time` IS NULL");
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

// A column the service keeps for itself: never in a row it selects or
// inserts by the column list.
db::ColumnDef Internal(db::ColumnDef c) {
  c.internal = true;
  return c;
}

// The order rows were written in, which list reads keep now that the
// table's primary key (and so its storage order) is the pair.
db::ColumnDef StoredOrder() {
  db::ColumnDef c = db::BigIntColumn("stored_order");
  c.sql_type = "bigint NOT NULL AUTO_INCREMENT UNIQUE KEY";
  c.key_part = true;
  c.internal = true;
  return c;
}

// Set on accounts that shared their username with an older one before
// names were kept single; such an account does not hold the name.
db::ColumnDef UsernameShared() { return Internal(db::TinyIntColumn("username_shared")); }

// What keeps a username with one live account: a digest of the name's
// weight under the username collation (names that compare equal have equal
// weights once trailing blanks, which the comparison pads, are dropped),
// NULL for a deleted account or one that only shares its name. A unique key
// over it refuses a second holder on every server and every cluster node.
db::ColumnDef LiveUsername() {
  db::ColumnDef c{"live_username",
                  "binary(32) AS (IF(`deleted_time` IS NULL AND `username_shared` IS NULL, "
                  "UNHEX(SHA2(WEIGHT_STRING(TRIM(TRAILING ' ' FROM `username`)), 256)), NULL)) "
                  "PERSISTENT",
                  "binary",
                  {},
                  {}};
  c.key_part = true;
  c.internal = true;
  return c;
}

// The event number of a chat's newest activity (its creation, its newest
// message), written with each membership's copy (which orders the chat
// list) and the source of those copies for memberships older than them.
// Chats older than the column have none and come last.
db::ColumnDef LastActivity() { return Internal(db::BigIntColumn("last_activity")); }

// A migration step that reads messages, run only when the messages table
// is there yet: tables are migrated in order, and a new database has none
// when the tables before it are made (nor anything to read in it).
common::Status ExecIfMessagesExist(db::Session& s, std::string_view sql) {
  auto messages = s.Query(
      "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'messages'",
      {});
  if (!messages) return std::unexpected(messages.error());
  if (messages->empty()) return {};
  return ExecStep(s, sql);
}

// The chat's newest message, which the chat list shows: set by each post,
// and by the delete of that message to the one before it.
common::Status FindLastMessages(db::Session& s) {
  return ExecIfMessagesExist(
      s,
      "UPDATE `chat_tables` c JOIN (SELECT `chat_table_id`, MAX(`id`) AS `newest` "
      "FROM `messages` GROUP BY `chat_table_id`) g ON g.`chat_table_id` = c.`id` "
      "SET c.`last_message_id` = g.`newest`");
}

db::ColumnDef LastMessageId() {
  db::ColumnDef c = Internal(db::BigIntColumn("last_message_id"));
  c.after_change = FindLastMessages;
  return c;
}

// A membership's copy of its chat's last activity, so that the chat list
// reads a member's chats in order from an index instead of sorting them all.
// Chats older than the activity column have none (0) and come last.
common::Status CopyChatActivity(db::Session& s) {
  return ExecStep(s,
                  "UPDATE `chat_members` m JOIN `chat_tables` c ON c.`id` = m.`chat_table_id` "
                  "SET m.`activity` = COALESCE(c.`last_activity`, 0)");
}

// A number the service keeps beside a row (0 for a new row), filled by
// `fill` for the rows that are older than the column.
db::ColumnDef KeptNumber(std::string_view name, common::Status (*fill)(db::Session&)) {
  db::ColumnDef c = Internal(db::BigIntColumn(name));
  c.sql_type = "bigint NOT NULL DEFAULT 0";
  c.after_change = fill;
  return c;
}

// A member's read marker: the newest message of the chat the member has
// read. Memberships that existed before markers did start as read up to
// the newest message then, so that an update shows no old unread counts.
common::Status MarkOldMembershipsRead(db::Session& s) {
  return ExecIfMessagesExist(
      s,
      "UPDATE `chat_members` m SET m.`read_up_to` = (SELECT MAX(g.`id`) FROM `messages` g "
      "WHERE g.`chat_table_id` = m.`chat_table_id`) WHERE m.`read_up_to` IS NULL");
}

db::ColumnDef ReadUpTo() {
  db::ColumnDef c = db::BigIntColumn("read_up_to");
  c.after_change = MarkOldMembershipsRead;
  c.internal = true;
  return c;
}

// A member's unread count: messages from others past the member's read
// marker. Kept by the post (with the activity), the delete and the move of
// the marker, each in its own transaction; counted here once, for
// memberships older than the column.
common::Status CountUnread(db::Session& s) {
  return ExecIfMessagesExist(
      s,
      "UPDATE `chat_members` m SET m.`unread` = (SELECT COUNT(*) FROM `messages` g "
      "WHERE g.`chat_table_id` = m.`chat_table_id` AND g.`id` > "
      "COALESCE(m.`read_up_to`, 0) AND g.`user_table_id` <> m.`user_table_id`)");
}

db::ColumnDef PairColumn(std::string_view name) {
  db::ColumnDef c = VarcharColumn(name);
  c.key_part = true;  // the primary key made it NOT NULL
  return c;
}

}  // namespace

const db::TableDef& ChatTables() {
  static const db::TableDef table{
      "chat_tables",
      {IdColumn(), LongTextColumn("name"), DateTimeColumn("created_time"),
       DateTimeColumn("deleted_time"), TinyIntColumn("type"), LastActivity(), LastMessageId()},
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
       DateTimeColumn("deleted_time"), UsernameShared(), LiveUsername()},
      {},
      // Keeps login and every lookup by username from scanning the table.
      {{"idx_user_tables_username", "`username`(191)"},
       {kLiveUsernameKey, "`live_username`", true, MarkSharedUsernames}}};
  return table;
}

const db::TableDef& ChatMembers() {
  // One membership per user and chat: the pair is the key.
  static const db::TableDef table{
      "chat_members",
      {PairColumn("user_table_id"), PairColumn("chat_table_id"), DateTimeColumn("joined_time"),
       DateTimeColumn("left_time"), StoredOrder(), ReadUpTo(),
       KeptNumber("activity", CopyChatActivity), KeptNumber("unread", CountUnread)},
      {{"fk_chat_members_user_table", "user_table_id", "user_tables"},
       {"fk_chat_members_chat_table", "chat_table_id", "chat_tables"}},
      // A member's chats, newest activity first: the chat list's pages.
      {{"idx_chat_members_user_activity", "`user_table_id`,`activity`,`chat_table_id`"}},
      "`chat_table_id`,`user_table_id`",
      FoldDuplicateMemberships};
  return table;
}

const db::TableDef& Messages() {
  static const db::TableDef table{
      "messages",
      {{"id", "bigint AUTO_INCREMENT", "bigint", {}, {}, true},
       VarcharColumn("user_table_id"),
       VarcharColumn("chat_table_id"),
       LongTextColumn("content"),
       Internal(DateTimeColumn("sent_time")),
       Internal(DateTimeColumn("edited_time"))},
      {{"fk_messages_user_table", "user_table_id", "user_tables"},
       {"fk_messages_chat_table", "chat_table_id", "chat_tables"}},
      // A chat's messages in order, with their senders: pages and unread
      // counts read this index alone. InnoDB drops the index it made for
      // the chat's foreign key once this one, which serves it too, exists.
      {{"idx_messages_chat_id_sender", "`chat_table_id`,`id`,`user_table_id`"},
       // Search by words.
       {"ft_messages_content", "`content`", false, nullptr, true}}};
  return table;
}

const db::TableDef& ContactTables() {
  // One link per pair: the pair is the key.
  static const db::TableDef table{
      "contact_tables",
      {PairColumn("user_table_id"), PairColumn("contact_id"), StoredOrder()},
      {{"fk_contact_tables_user_table", "user_table_id", "user_tables"},
       {"fk_contact_tables_contact", "contact_id", "user_tables"}},
      {},
      "`user_table_id`,`contact_id`",
      FoldDuplicateContacts};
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
