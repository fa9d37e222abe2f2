// Chats and memberships: creating direct and group chats with their
// members, reading a user's memberships and a chat's messages.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <source_location>
#include <unordered_set>
#include <variant>

#include "auth/digest.hpp"
#include "log/log.hpp"
#include "store/event_json.hpp"
#include "store/event_store.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "store/texts.hpp"

namespace store {
namespace {

// The existing direct chat of the two users, or empty text when there is
// none yet.
common::Result<std::string> CheckRepeatedDirectChat(
    db::Session& session, const std::vector<UserTable>& users,
    std::source_location where = std::source_location::current()) {
  auto id = GenerateChatIDForDirectChat(users);
  if (!id) {
    logging::Print(id.error().Text());
    return std::unexpected(id.error());
  }
  auto row = session.First(
      "SELECT `id` FROM `chat_tables` WHERE id = ? ORDER BY `chat_tables`.`id` LIMIT 1", {*id},
      where);
  if (row) return row->Text(0);
  if (row.error().Is(common::ErrorKind::kNotFound)) {
    logging::Printf(kLogNoDirectChat, row.error().Text());
    return std::string();
  }
  logging::Printf(kLogDirectChatTestFailed, row.error().Text());
  return std::unexpected(row.error());
}

// Inserts `rows` rows of `columns` values each (taken in order from
// `values`), in batches, with `tail` after each VALUES list.
common::Status InsertRows(db::Session& session, std::string_view head, std::size_t columns,
                          const std::vector<db::Param>& values, std::string_view tail,
                          const std::source_location& where) {
  std::size_t rows = values.size() / columns;
  for (std::size_t start = 0; start < rows; start += detail::kMaxBatch) {
    std::size_t count = std::min(detail::kMaxBatch, rows - start);
    std::string sql =
        fmt::format("{} VALUES {}{}", head, detail::RowPlaceholders(count, columns), tail);
    db::Params batch(values.data() + start * columns, count * columns);
    if (auto r = session.Exec(sql, batch, where); !r) return std::unexpected(r.error());
  }
  return {};
}

// The listed users' identifiers, each once (at its first place), in the
// listed order: the memberships are stored in that order.
std::vector<std::string> DistinctMembers(const std::vector<UserTable>& users) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  ids.reserve(users.size());
  for (const auto& u : users) {
    if (seen.insert(u.id).second) ids.push_back(u.id);
  }
  return ids;
}

// The chat row and one membership per member, in one transaction: all or
// nothing. User rows are never written here: a member whose account is gone
// by now is refused by the membership's foreign key (kForeignKey), and the
// whole chat is rolled back. For a direct chat, the chat row's key makes a
// simultaneous creation of the same pair wait for this one and then find the
// row taken (kDuplicateKey).
common::Status WriteChat(db::Session& session, const ChatTable& chat,
                         const std::vector<std::string>& member_ids) {
  return session.Transaction([&]() -> common::Status {
    static const std::string insert_chat = db::InsertStatement(ChatTables());
    auto inserted = session.Exec(
        insert_chat, {chat.id, chat.name, chat.created_time, chat.deleted_time, chat.type});
    if (!inserted) {
      return common::Fail(common::Error::Wrap(kCreateChatMemberFailed, inserted.error()));
    }
    std::vector<db::Param> values;
    values.reserve(member_ids.size() * 4);
    for (const auto& id : member_ids) {
      // Each membership's joined time is taken as it is made.
      values.insert(values.end(), {id, chat.id, common::Now(), common::NullTime{}});
    }
    static const std::string head =
        fmt::format("INSERT INTO `chat_members` ({})", db::ColumnList(ChatMembers()));
    auto members_written = InsertRows(session, head, db::SelectedColumnCount(ChatMembers()), values,
                                      "", std::source_location::current());
    if (!members_written) {
      return common::Fail(common::Error::Wrap(kCreateChatMemberFailed, members_written.error()));
    }
    if (auto event =
            AppendEvent(session, kChatCreated, chat.id, ChatCreatedPayload(chat.id, chat.name));
        !event) {
      return event;
    }
    // The creation is the chat's first activity: its event's number, on the
    // chat and on each membership.
    auto activity = session.Exec(
        "UPDATE `chat_tables` c JOIN `chat_members` m ON m.`chat_table_id` = c.`id` SET "
        "c.`last_activity` = LAST_INSERT_ID(), m.`activity` = LAST_INSERT_ID() WHERE c.`id` = ?",
        {chat.id});
    if (!activity) return std::unexpected(activity.error());
    return {};
  });
}

// The messages of rows of `id`, `user_table_id`, `chat_table_id` and
// `content`, taken out of the rows (in reverse order when `reverse`), with
// each one's sender and chat filled in, but those `known` holds; `where`
// names the caller in the statement trace.
common::Result<std::vector<Message>> MessagesWithSenders(
    db::Session& session, std::vector<db::Row>& rows, bool reverse, std::source_location where,
    const std::function<bool(std::string_view)>& known = {}) {
  std::vector<Message> messages;
  messages.reserve(rows.size());
  for (auto& r : rows) messages.push_back(detail::MessageFromRow(r));
  if (reverse) std::reverse(messages.begin(), messages.end());
  if (auto filled = detail::FillUserAndChat(session, messages, where, known); !filled) {
    return common::Fail(common::Error::Wrap(kNoMessageForChat, filled.error()));
  }
  return messages;
}

}  // namespace

common::Result<std::string> GenerateChatIDForDirectChat(const std::vector<UserTable>& users) {
  if (users.size() != 2) return common::Fail(std::string(kWrongUserCount));
  std::array<auth::ObjectId, 2> values;
  for (std::size_t i = 0; i < 2; ++i) {
    auto decoded = auth::ParseIdText(users[i].id);
    if (!decoded) {
      logging::Printf(kLogUndecodableUserId, users[i].id, decoded.error().Text());
      return std::unexpected(decoded.error());
    }
    values[i] = *decoded;
  }
  if (values[0] == values[1]) return common::Fail(std::string(kSameUserIds));
  // Byte order of the values is the order of their texts.
  bool first_smaller = values[0] < values[1];
  const std::string& small_id = users[first_smaller ? 0 : 1].id;
  const std::string& big_id = users[first_smaller ? 1 : 0].id;
  return auth::Sha1Hex(small_id + big_id);
}

common::Result<std::vector<ChatIDAndChatName>> GetUsersChatIDAndChatName(
    const std::vector<ChatMember>& members) {
  std::vector<ChatIDAndChatName> pairs;
  pairs.reserve(members.size());
  for (const auto& m : members) pairs.push_back({m.chat_table_id, m.chat_table.name});
  if (pairs.empty()) return common::Fail(std::string(kNoChatsOfUser));
  return pairs;
}

common::Result<std::string> Store::NewChat(std::string_view name, ChatType type,
                                           const std::vector<UserTable>& users,
                                           auth::IdGenerator& ids) {
  const bool direct = type.chat_type == Direct.chat_type;
  ChatTable chat;
  chat.name = name;
  if (name.empty()) {
    for (const auto& u : users) chat.name += u.username;
  }
  chat.created_time = common::Now();
  chat.type = static_cast<std::int8_t>(direct ? 0 : 1);

  if (direct) {
    auto existing = CheckRepeatedDirectChat(session_, users);
    if (!existing) {
      return common::Fail(common::Error::Copy(kRepeatedChatTestFailed, existing.error()));
    }
    if (!existing->empty()) {
      logging::Printf(kLogDirectChatExists, *existing);
      return *existing;
    }
    auto id = GenerateChatIDForDirectChat(users);
    if (!id) {
      return common::Fail(common::Error::Copy(kDirectChatIdFailed, id.error()));
    }
    chat.id = *id;
  } else {
    chat.id = auth::Sha1Hex(auth::IdText(ids.Next()));
  }

  auto written = WriteChat(session_, chat, DistinctMembers(users));
  if (!written) {
    if (direct && written.error().Is(common::ErrorKind::kDuplicateKey)) {
      // Another request created this chat in the meantime.
      logging::Printf(kLogDirectChatExists, chat.id);
      return chat.id;
    }
    return common::Fail(common::Error::Wrap(kChatMembersFailed, written.error()));
  }
  return chat.id;
}

common::Result<std::vector<UserTable>> Store::ReadUsersByUsernames(
    const std::vector<std::string>& usernames) {
  constexpr std::size_t kBatch = 64;
  std::vector<UserTable> found(usernames.size());
  std::vector<bool> seen(usernames.size(), false);
  std::vector<db::Param> params;
  for (std::size_t start = 0; start < usernames.size(); start += kBatch) {
    std::size_t count = std::min(kBatch, usernames.size() - start);
    std::size_t padded = std::min(detail::PaddedSize(count), kBatch);
    // One first-row read per name, as ReadUserByUsername makes it, tagged
    // with the name's position; padding repeats the last name.
    std::string sql;
    params.clear();
    for (std::size_t i = 0; i < padded; ++i) {
      if (i != 0) sql += " UNION ALL ";
      sql += fmt::format(
          "(SELECT {}, {} AS `pos` FROM `user_tables` WHERE username\t = ? "
          "ORDER BY `user_tables`.`id` LIMIT 1)",
          UserColumns(), i);
      params.emplace_back(usernames[start + std::min(i, count - 1)]);
    }
    auto rows = session_.Query(sql, params);
    if (!rows) return common::Fail(common::Error::Wrap(kReadUserFailed, rows.error()));
    for (const auto& r : *rows) {
      auto pos = static_cast<std::size_t>(r.Int(db::SelectedColumnCount(UserTables())));
      if (pos >= count) continue;
      found[start + pos] = UserFromRow(r);
      seen[start + pos] = true;
    }
    // An unknown name ends the work here; later batches are never read.
    for (std::size_t i = start; i < start + count; ++i) {
      if (!seen[i]) {
        return common::Fail(common::Error::Wrap(kReadUserFailed, common::NotFoundError()));
      }
    }
  }
  return found;
}

common::Result<std::vector<Message>> Store::GetChatMessages(std::string_view chat_id) {
  auto rows = session_.Query(
      "SELECT `id`,`user_table_id`,`chat_table_id`,`content` FROM `messages` "
      "WHERE chat_table_id = ? ORDER BY `messages`.`id`",
      {chat_id});
  if (!rows) return common::Fail(common::Error::Wrap(kNoMessageForChat, rows.error()));
  return MessagesWithSenders(session_, *rows, false, std::source_location::current());
}

bool detail::AppendPage(std::string& sql, std::vector<db::Param>& params, const MessagePage& page,
                        std::string_view id_column) {
  if (page.after) {
    sql += fmt::format(" AND {} > ?", id_column);
    params.emplace_back(*page.after);
  }
  if (page.before) {
    sql += fmt::format(" AND {} < ?", id_column);
    params.emplace_back(*page.before);
  }
  const bool newest = !page.after.has_value();
  sql += fmt::format(" ORDER BY {}{} LIMIT ?", id_column, newest ? " DESC" : "");
  params.emplace_back(static_cast<std::int64_t>(page.limit));
  return newest;
}

common::Result<std::vector<Message>> Store::GetChatMessagePage(
    std::string_view chat_id, const MessagePage& page,
    const std::function<bool(std::string_view)>& known) {
  std::vector<db::Param> params{chat_id};
  std::string sql =
      "SELECT `id`,`user_table_id`,`chat_table_id`,`content` FROM `messages` "
      "WHERE chat_table_id = ?";
  const bool newest = detail::AppendPage(sql, params, page, "`id`");
  auto rows = session_.Query(sql, params);
  if (!rows) return common::Fail(common::Error::Wrap(kNoMessageForChat, rows.error()));
  return MessagesWithSenders(session_, *rows, newest, std::source_location::current(), known);
}

common::Result<std::int64_t> Store::LastMessageId(std::string_view chat_id) {
  auto row = session_.First("SELECT COALESCE(MAX(`id`), 0) FROM `messages` WHERE chat_table_id = ?",
                            {chat_id});
  if (!row) return common::Fail(common::Error::Wrap(kNoMessageForChat, row.error()));
  return row->Int(0);
}

common::Result<std::vector<ChatMember>> Store::GetUsersChatMembers(std::string_view user_id) {
  // In the order they were written.
  auto rows = session_.Query(
      "SELECT `user_table_id`,`chat_table_id`,`joined_time`,`left_time` FROM `chat_members` "
      "WHERE user_table_id = ? ORDER BY `stored_order`",
      {user_id});
  if (!rows) return common::Fail(common::Error::Wrap(kNoChatForUser, rows.error()));
  std::vector<ChatMember> members;
  members.reserve(rows->size());
  for (const auto& r : *rows) {
    ChatMember m;
    m.user_table_id = r.Text(0);
    m.chat_table_id = r.Text(1);
    m.joined_time = r.TimeAt(2);
    m.left_time = r.NullTimeAt(3);
    members.push_back(std::move(m));
  }
  if (auto filled = detail::FillUserAndChat(session_, members, std::source_location::current());
      !filled) {
    return common::Fail(common::Error::Wrap(kNoChatForUser, filled.error()));
  }
  return members;
}

common::Result<bool> Store::IsChatMember(std::string_view user_id, std::string_view chat_id) {
  auto rows = session_.Query(
      "SELECT `chat_table_id` FROM `chat_members` WHERE user_table_id = ? AND chat_table_id = ?",
      {user_id, chat_id});
  if (!rows) return common::Fail(common::Error::Wrap(kNoChatForUser, rows.error()));
  // The database compares without regard to letter case; a membership
  // counts only for the chat identifier exactly as stored.
  for (const auto& r : *rows) {
    if (r.Text(0) == chat_id) return true;
  }
  return false;
}

}  // namespace store
