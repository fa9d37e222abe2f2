#include "store/event_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <source_location>
#include <unordered_set>
#include <variant>

#include "db/texts.hpp"
#include "json/writer.hpp"
#include "store/relation_reads.hpp"
#include "store/tables.hpp"

namespace store {
namespace {

// An event's stored columns, then, for a post whose message is still there,
// the message (4 to 7), its sender and its chat, read with it by
// PostJoins(): the event row names the message only.
const std::string& EventColumns() {
  static const std::string columns = fmt::format(
      "e.`seq`,e.`type`,e.`chat_id`,e.`payload`,"
      "pm.`id`,pm.`user_table_id`,pm.`chat_table_id`,pm.`content`,{},{}",
      db::ColumnList(UserTables(), {"password"}, "pu"), db::ColumnList(ChatTables(), {}, "pc"));
  return columns;
}
const std::string& PostJoins() {
  static const std::string joins = fmt::format(
      "LEFT JOIN `messages` pm ON pm.`id` = "
      "IF(e.`type` = '{}', CAST(e.`payload` AS UNSIGNED), NULL) "
      "LEFT JOIN `user_tables` pu ON pu.`id` = pm.`user_table_id` "
      "LEFT JOIN `chat_tables` pc ON pc.`id` = pm.`chat_table_id` ",
      kMessagePosted);
  return joins;
}
constexpr std::size_t kPostMessageColumn = 4;
constexpr std::size_t kPostUserColumn = 8;

// A post whose message is there becomes the "message.created" event
// clients know; one whose message was deleted since keeps its stored form,
// which has no frame.
Event EventFromRow(db::Row& r) {
  Event e{r.Int(0), r.TakeText(1), r.TakeText(2), r.TakeText(3), std::nullopt};
  if (e.type != kMessagePosted ||
      !std::holds_alternative<std::int64_t>(r.values[kPostMessageColumn]))
    return e;
  Message m = detail::MessageFromRow(r, kPostMessageColumn);
  m.user_table = UserFromRow(r, kPostUserColumn);
  m.chat_table = detail::ChatFromRow(r, kPostUserColumn + db::SelectedColumnCount(UserTables()));
  e.type = kMessageCreated;
  e.payload.clear();
  e.message = std::move(m);
  return e;
}

}  // namespace

common::Status AppendEvent(db::Session& session, std::string_view type, std::string_view chat_id,
                           std::string_view payload) {
  // Taking the next number locks the sequence row until the commit; see the
  // header for why that matters.
  auto numbered = session.Exec(detail::kTakeEventSeq, {});
  if (!numbered) return common::Fail(common::Error::Wrap(kRecordEventFailed, numbered.error()));
  static const std::string insert = fmt::format(detail::kInsertEventFormat, "?,?,?,?");
  auto inserted = session.Exec(insert, {type, chat_id, payload, common::Now()});
  if (!inserted) return common::Fail(common::Error::Wrap(kRecordEventFailed, inserted.error()));
  return {};
}

common::Result<std::int64_t> EventStore::Newest() {
  auto rows = session_.Query("SELECT `last` FROM `event_sequence` WHERE `id` = 'events'", {});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front().Int(0);
}

common::Result<std::int64_t> EventStore::Oldest() {
  auto rows = session_.Query("SELECT `seq` FROM `events` ORDER BY `seq` LIMIT 1", {});
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front().Int(0);
}

common::Result<std::vector<Event>> EventStore::ReadAfter(std::int64_t after, std::size_t limit) {
  static const std::string sql =
      fmt::format("SELECT {} FROM `events` e {}WHERE e.`seq` > ? ORDER BY e.`seq` LIMIT ?",
                  EventColumns(), PostJoins());
  auto rows = session_.Query(sql, {after, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Event> events;
  events.reserve(rows->size());
  for (auto& r : *rows) events.push_back(EventFromRow(r));
  return events;
}

common::Result<std::vector<Event>> EventStore::ReadForUser(std::string_view user_id,
                                                           std::int64_t after, std::int64_t upto,
                                                           std::size_t limit) {
  // The events' range in sequence order, each looked up in the unique
  // membership key (one row per user and chat): no sort, and the read ends
  // as soon as `limit` are found.
  static const std::string sql = fmt::format(
      "SELECT {} FROM `events` e "
      "STRAIGHT_JOIN `chat_members` m ON m.`chat_table_id` = e.`chat_id` "
      "AND m.`user_table_id` = ? {}"
      "WHERE e.`seq` > ? AND e.`seq` <= ? ORDER BY e.`seq` LIMIT ?",
      EventColumns(), PostJoins());
  auto rows = session_.Query(sql, {user_id, after, upto, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Event> events;
  events.reserve(rows->size());
  for (auto& r : *rows) events.push_back(EventFromRow(r));
  return events;
}

common::Result<EventStore::Members> EventStore::MembersOf(
    const std::vector<std::string>& chat_ids) {
  Members members;
  auto read = detail::ForEachRowOfIds(
      session_, chat_ids,
      "SELECT DISTINCT `chat_table_id`,`user_table_id` FROM `chat_members` WHERE "
      "`chat_table_id` IN ",
      "", {}, [&](const db::Row& r) { members[r.Text(0)].push_back(r.Text(1)); });
  if (!read) return std::unexpected(read.error());
  for (auto& [chat, users] : members) {
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
  }
  return members;
}

common::Result<std::vector<std::string>> EventStore::ExistingUsers(
    const std::vector<std::string>& user_ids) {
  std::vector<std::string> found;
  auto read =
      detail::ForEachRowOfIds(session_, user_ids, "SELECT `id` FROM `user_tables` WHERE `id` IN ",
                              "", {}, [&](const db::Row& r) { found.push_back(r.Text(0)); });
  if (!read) return std::unexpected(read.error());
  return found;
}

common::Result<std::size_t> EventStore::RemoveOlderThan(common::Time cutoff, std::size_t batch) {
  // Up to the newest old event among the oldest `batch`, so that removal
  // never leaves a hole below a kept event. Processes that do this at the
  // same moment delete the same rows at worst: what one removed, the
  // other's delete no longer finds.
  auto last = session_.Query(
      "SELECT MAX(`seq`) FROM (SELECT `seq` FROM `events` WHERE `created_time` < ? "
      "ORDER BY `seq` LIMIT ?) AS old",
      {cutoff, static_cast<std::int64_t>(batch)});
  if (!last) return std::unexpected(last.error());
  if (last->empty() || last->front().Int(0) == 0) return std::size_t{0};
  auto deleted = session_.Exec("DELETE FROM `events` WHERE `seq` <= ? ORDER BY `seq` LIMIT ?",
                               {last->front().Int(0), static_cast<std::int64_t>(batch)});
  if (!deleted) return std::unexpected(deleted.error());
  return static_cast<std::size_t>(deleted->affected_rows);
}

}  // namespace store
