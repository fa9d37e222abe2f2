// Reading the rows that relation members point at.
//
// A list of messages or memberships is completed with one statement per
// relation, whatever the number of rows: the distinct identifiers go into
// one `id IN (...)` list. Lists are padded to a power of two (repeating the
// last identifier) so that a connection prepares a handful of statement
// shapes instead of one per list length, and very long lists are split.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "db/session.hpp"
#include "store/records.hpp"
#include "store/summaries.hpp"

namespace store::detail {

// Most values bound in one IN list or rows in one multi-row insert.
inline constexpr std::size_t kMaxBatch = 1024;

// "?,?,?" for `n` values.
std::string Placeholders(std::size_t n);
// "(?,?),(?,?)" for `rows` rows of `columns` values.
std::string RowPlaceholders(std::size_t rows, std::size_t columns);
// The smallest power of two that is at least `n` (and at most kMaxBatch).
std::size_t PaddedSize(std::size_t n);

// Runs `head` + "(?,?,...)" + `tail` for `ids`, batch by batch (kMaxBatch
// at most, each padded to PaddedSize by repeating its last id), with
// `after` bound behind the list, and hands every row to `each`. The
// statement must not count on the list's length or on repeated rows.
common::Status ForEachRowOfIds(db::Session& session, const std::vector<std::string>& ids,
                               std::string_view head, std::string_view tail,
                               const std::vector<db::Param>& after,
                               const std::function<void(const db::Row&)>& each,
                               std::source_location where = std::source_location::current());

// Every column of chat_tables in order, and the reader of a row selected
// with them.
const std::string& ChatColumns();
// Reads a chat row selected with ChatColumns(), from column `first` on.
ChatTable ChatFromRow(const db::Row& row, std::size_t first = 0);
// A message row selected as `id`, `user_table_id`, `chat_table_id`,
// `content` (from column `first` on); its sender and chat rows stay empty.
// The texts are moved out of `row`, which is read once.
Message MessageFromRow(db::Row& row, std::size_t first = 0);

// The columns of a message in the richer shape, from `messages` m joined to
// its sender `user_tables` u, and the reader of a row selected with them.
const std::string& RichMessageColumns();
RichMessage RichMessageFromRow(const db::Row& row, std::size_t first = 0);

// The other member of each direct chat of `chat_ids`, as the chat list
// shows it: display name (first and last name, or the username when both
// are empty) and read marker, keyed by chat.
struct Peer {
  std::string name;
  std::int64_t read_up_to = 0;
};
common::Result<std::unordered_map<std::string, Peer>> DirectPeers(
    db::Session& session, std::string_view user_id, const std::vector<std::string>& chat_ids);

using UsersById = std::unordered_map<std::string, UserTable>;
using ChatsById = std::unordered_map<std::string, ChatTable>;

// Every column of the user_tables / chat_tables rows whose id is in `ids`
// (duplicates allowed), keyed by the stored id.
common::Result<UsersById> ReadUsersByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where);
common::Result<ChatsById> ReadChatsByIds(db::Session& session, std::vector<std::string> ids,
                                         std::source_location where);

// Fills `user_table` and `chat_table` of every row (a Message or a
// ChatMember) from the rows their reference columns name: the chats first,
// then the users, each identifier read once. A reference that names no row,
// or one that a given `known` holds (the caller has what it needs of that
// row already), leaves its member empty.
template <class Row>
common::Status FillUserAndChat(db::Session& session, std::vector<Row>& rows,
                               std::source_location where,
                               const std::function<bool(std::string_view)>& known = {}) {
  if (rows.empty()) return {};
  std::vector<std::string> chat_ids, user_ids;
  for (const auto& r : rows) {
    if (!known || !known(r.chat_table_id)) chat_ids.push_back(r.chat_table_id);
    if (!known || !known(r.user_table_id)) user_ids.push_back(r.user_table_id);
  }
  for (auto* ids : {&chat_ids, &user_ids}) {
    std::sort(ids->begin(), ids->end());
    ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  }
  auto chats = ReadChatsByIds(session, std::move(chat_ids), where);
  if (!chats) return std::unexpected(chats.error());
  auto users = ReadUsersByIds(session, std::move(user_ids), where);
  if (!users) return std::unexpected(users.error());
  for (auto& r : rows) {
    if (auto it = chats->find(r.chat_table_id); it != chats->end()) r.chat_table = it->second;
    if (auto it = users->find(r.user_table_id); it != users->end()) r.user_table = it->second;
  }
  return {};
}

}  // namespace store::detail
