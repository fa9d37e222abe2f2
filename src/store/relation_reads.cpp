/*
 * Reads rows for lists of ids in batches and turns them into records, and builds the placeholder
 * lists such statements need. The id-list reads here go through ForEachRowOfIds, which sends one
 * query per batch and hands each row to a callback that fills the caller's map. The row converters
 * work by column position, so a select list and its converter must keep the same order. A failed
 * query ends the read and its error is returned in place of the map.
 */
#include "store/relation_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/store.hpp"
#include "store/tables.hpp"

namespace store::detail {
namespace {

// `count` of `ids` from `start` on, padded to PaddedSize(count) by repeating
// the last one, so that a connection prepares a handful of statement shapes.
std::vector<db::Param> PaddedParams(const std::vector<std::string>& ids, std::size_t start,
                                    std::size_t count) {
  std::vector<db::Param> params;
  std::size_t padded = PaddedSize(count);
  params.reserve(padded);
  // With 5 ids, padded is 8 and the fifth id fills the last four places; a repeat inside IN
  // matches no extra rows. `count` must not be 0, or `count - 1` would wrap around.
  for (std::size_t i = 0; i < padded; ++i) params.emplace_back(ids[start + std::min(i, count - 1)]);
  return params;
}

// The rows of `table` whose id is among `ids` (duplicates allowed), read
// with `columns` and made records by `from_row`, keyed by the stored id.
template <class Record>
common::Result<std::unordered_map<std::string, Record>> ReadRowsById(
    db::Session& session, std::string_view table, std::string_view columns,
    Record (*from_row)(const db::Row&, std::size_t), std::vector<std::string> ids,
    const std::source_location& where) {
  // Without duplicates, no id takes up a second place or is read again in a later batch.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::unordered_map<std::string, Record> records;
  auto read = ForEachRowOfIds(
      session, ids, fmt::format("SELECT {} FROM `{}` WHERE `id` IN ", columns, table), "", {},
      [&](const db::Row& row) {
        Record record = from_row(row, 0);
        // The key is copied out first, because the record that holds the id is moved in the same
        // call.
        std::string key = record.id;
        records.insert_or_assign(std::move(key), std::move(record));
      },
      where);
  if (!read) return std::unexpected(read.error());
  return records;
}

}  // namespace

// Three gives "?,?,?"; zero gives an empty text, which would not be valid inside IN ().
std::string Placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += '?';
  }
  return out;
}

// Two rows of three columns give "(?,?,?),(?,?,?)", the groups after VALUES.
std::string RowPlaceholders(std::size_t rows, std::size_t columns) {
  // Appended rather than `"(" + ...`, which GCC 12 wrongly warns about
  // (-Wrestrict) in an optimised build.
  std::string one(1, '(');
  one += Placeholders(columns);
  one += ')';
  std::string out;
  out.reserve(rows * (one.size() + 1));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) out += ',';
    out += one;
  }
  return out;
}

// Doubles from 1, so 5 gives 8, and 0 gives 1. For a count up to kMaxBatch the result is never
// below the count.
std::size_t PaddedSize(std::size_t n) {
  std::size_t p = 1;
  while (p < n && p < kMaxBatch) p *= 2;
  return p;
}

// `first` is where the chat's five columns begin, so a joined row can carry them after other
// columns.
ChatTable ChatFromRow(const db::Row& r, std::size_t first) {
  ChatTable c;
  c.id = r.Text(first);
  c.name = r.Text(first + 1);
  c.created_time = r.TimeAt(first + 2);
  c.deleted_time = r.NullTimeAt(first + 3);
  c.type = static_cast<std::int8_t>(r.Int(first + 4));
  return c;
}

// An empty `ids` runs no query and succeeds. Rows of earlier batches have already reached `each`
// when a later batch fails, and an id repeated across batches delivers its rows again.
common::Status ForEachRowOfIds(db::Session& session, const std::vector<std::string>& ids,
                               std::string_view head, std::string_view tail,
                               const std::vector<db::Param>& after,
                               const std::function<void(const db::Row&)>& each,
                               std::source_location where) {
  for (std::size_t start = 0; start < ids.size(); start += kMaxBatch) {
    std::size_t count = std::min(kMaxBatch, ids.size() - start);
    auto params = PaddedParams(ids, start, count);
    std::string sql = fmt::format("{}({}){}", head, Placeholders(params.size()), tail);
    // Bound after the ids, since the placeholders of `tail` follow the IN list; they are added
    // anew for each batch.
    params.insert(params.end(), after.begin(), after.end());
    auto rows = session.Query(sql, params, where);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) each(row);
  }
  return {};
}

// Leaves the sender and chat records at their defaults; the caller fills them from joined columns
// or a further read.
Message MessageFromRow(db::Row& r, std::size_t first) {
  Message m;
  m.id = r.Int(first);
  m.user_table_id = r.TakeText(first + 1);
  m.chat_table_id = r.TakeText(first + 2);
  m.content = r.TakeText(first + 3);
  return m;
}

const std::string& ChatColumns() {
  static const std::string columns = db::ColumnList(ChatTables());
  return columns;
}

// An id with no row is simply absent from the map.
common::Result<UsersById> ReadUsersByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where) {
  return ReadRowsById(session, "user_tables", UserColumns(), UserFromRow, std::move(ids), where);
}

common::Result<ChatsById> ReadChatsByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where) {
  return ReadRowsById(session, "chat_tables", ChatColumns(), ChatFromRow, std::move(ids), where);
}

// A chat with nobody but `user_id` gets no entry; with several others, the last row read wins.
common::Result<std::unordered_map<std::string, Peer>> DirectPeers(
    db::Session& session, std::string_view user_id, const std::vector<std::string>& chat_ids) {
  std::unordered_map<std::string, Peer> peers;
  auto read =
      ForEachRowOfIds(session, chat_ids,
                      "SELECT m.`chat_table_id`, u.`username`, u.`first_name`, u.`last_name`, "
                      "COALESCE(m.`read_up_to`, 0) FROM `chat_members` m JOIN `user_tables` u ON "
                      "u.`id` = m.`user_table_id` WHERE m.`chat_table_id` IN ",
                      " AND m.`user_table_id` <> ?", {user_id}, [&](const db::Row& r) {
                        std::string name = r.Text(2);
                        // The space goes in only between two non-empty parts: "Ann" and "" give
                        // "Ann". When both are empty the username stands in.
                        if (!name.empty() && !r.Text(3).empty()) name += ' ';
                        name += r.Text(3);
                        peers[r.Text(0)] = Peer{name.empty() ? r.Text(1) : name, r.Int(4)};
                      });
  if (!read) return std::unexpected(read.error());
  return peers;
}

}  // namespace store::detail
