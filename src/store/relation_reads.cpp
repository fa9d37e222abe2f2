#include "store/relation_reads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/store.hpp"

namespace store::detail {
namespace {

// Reads the rows of `table` whose id is among `ids`, batch by batch, and
// hands each row to `take`.
template <class Take>
common::Status ReadByIds(db::Session& session, std::string_view table, std::string_view columns,
                         std::vector<std::string> ids, const std::source_location& where,
                         Take take) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<db::Param> params;
  for (std::size_t start = 0; start < ids.size(); start += kMaxBatch) {
    std::size_t count = std::min(kMaxBatch, ids.size() - start);
    std::size_t padded = PaddedSize(count);
    params.clear();
    params.reserve(padded);
    for (std::size_t i = 0; i < padded; ++i) {
      params.emplace_back(ids[start + std::min(i, count - 1)]);
    }
    std::string sql =
        fmt::format("SELECT {} FROM `{}` WHERE `id` IN ({})", columns, table, Placeholders(padded));
    auto rows = session.Query(sql, params, where);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) take(row);
  }
  return {};
}

}  // namespace

std::string Placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ',';
    out += '?';
  }
  return out;
}

std::string RowPlaceholders(std::size_t rows, std::size_t columns) {
  std::string one = "(" + Placeholders(columns) + ")";
  std::string out;
  out.reserve(rows * (one.size() + 1));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i != 0) out += ',';
    out += one;
  }
  return out;
}

std::size_t PaddedSize(std::size_t n) {
  std::size_t p = 1;
  while (p < n && p < kMaxBatch) p *= 2;
  return p;
}

ChatTable ChatFromRow(const db::Row& r) {
  ChatTable c;
  c.id = r.Text(0);
  c.name = r.Text(1);
  c.created_time = r.TimeAt(2);
  c.deleted_time = r.NullTimeAt(3);
  c.type = static_cast<std::int8_t>(r.Int(4));
  return c;
}

common::Result<UsersById> ReadUsersByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where) {
  UsersById users;
  auto read = ReadByIds(session, "user_tables", kUserColumns, std::move(ids), where,
                        [&](const db::Row& row) {
                          UserTable u = UserFromRow(row);
                          std::string key = u.id;
                          users.insert_or_assign(std::move(key), std::move(u));
                        });
  if (!read) return std::unexpected(read.error());
  return users;
}

common::Result<ChatsById> ReadChatsByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where) {
  ChatsById chats;
  auto read = ReadByIds(session, "chat_tables", kChatColumns, std::move(ids), where,
                        [&](const db::Row& row) {
                          ChatTable c = ChatFromRow(row);
                          std::string key = c.id;
                          chats.insert_or_assign(std::move(key), std::move(c));
                        });
  if (!read) return std::unexpected(read.error());
  return chats;
}

}  // namespace store::detail
