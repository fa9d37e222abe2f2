// The caller's chat list, newest activity first, with each chat's last
// message, unread count and read markers; and moving a read marker.
//
// A page costs at most five statements whatever its length: the page
// itself (the caller's memberships joined to their chats, sorted by
// activity), then one statement each for the member counts, the last
// messages, the unread counts (of the chats that have any) and the direct
// chats' peers. An unread count walks the messages index on (chat, id,
// sender) from the read marker on, never the rows, and stops after
// kUnreadCap + 1 entries, so its cost does not grow with the chat's history.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

#include "store/event_json.hpp"
#include "store/event_store.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace store {
namespace {

using detail::PaddedSize;

common::Status ReadMemberCounts(db::Session& session, const std::vector<std::string>& ids,
                                std::unordered_map<std::string, ChatSummary*>& by_id) {
  return detail::ForEachRowOfIds(
      session, ids,
      "SELECT `chat_table_id`, COUNT(*) FROM `chat_members` WHERE `chat_table_id` IN ",
      " GROUP BY `chat_table_id`", {}, [&](const db::Row& r) {
        if (auto it = by_id.find(r.Text(0)); it != by_id.end()) it->second->members = r.Int(1);
      });
}

// Each chat's newest message: the chat's greatest id, found by a loose
// scan of the messages index on (chat, id, sender), then that row and its
// sender.
common::Status ReadLastMessages(db::Session& session, const std::vector<std::string>& ids,
                                std::unordered_map<std::string, ChatSummary*>& by_id) {
  static const std::string head = fmt::format(
      "SELECT m.`chat_table_id`, m.`id`, m.`user_table_id`, u.`username`, LEFT(m.`content`, {}), "
      "m.`sent_time` FROM (SELECT MAX(`id`) AS `id` FROM `messages` WHERE `chat_table_id` IN ",
      kPreviewCharacters);
  return detail::ForEachRowOfIds(
      session, ids, head,
      " GROUP BY `chat_table_id`) AS newest JOIN `messages` m ON m.`id` = newest.`id` LEFT JOIN "
      "`user_tables` u ON u.`id` = m.`user_table_id`",
      {}, [&](const db::Row& r) {
        auto it = by_id.find(r.Text(0));
        if (it == by_id.end()) return;
        it->second->last_message =
            LastMessage{r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.NullTimeAt(5)};
      });
}

// The unread counts of the chats whose newest message is past the reader's
// marker (the others have none): one part per chat, joined by UNION ALL,
// each walking the messages index from the marker on and stopping after
// kUnreadCap + 1 entries. The parts are padded, as the IN lists are, with
// parts that find nothing.
common::Status ReadUnreadCounts(db::Session& session, std::string_view user_id,
                                std::unordered_map<std::string, ChatSummary*>& by_id) {
  static const std::string part = fmt::format(
      "(SELECT ?, COUNT(*) FROM (SELECT 1 FROM `messages` WHERE `chat_table_id` = ? AND `id` > ? "
      "AND `user_table_id` <> ? LIMIT {}) AS u)",
      kUnreadCap + 1);
  std::vector<ChatSummary*> counted;
  for (auto& [id, c] : by_id) {
    if (c->last_message && c->last_message->id > c->read_up_to) counted.push_back(c);
  }
  if (counted.empty()) return {};
  std::string sql;
  std::vector<db::Param> params;
  const std::size_t padded = PaddedSize(counted.size());
  for (std::size_t i = 0; i < padded; ++i) {
    if (i != 0) sql += " UNION ALL ";
    sql += part;
    if (i < counted.size()) {
      const ChatSummary& c = *counted[i];
      params.insert(params.end(), {c.id, c.id, c.read_up_to, user_id});
    } else {
      params.insert(params.end(), {"", "", std::numeric_limits<std::int64_t>::max(), user_id});
    }
  }
  auto rows = session.Query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) {
    auto it = by_id.find(r.Text(0));
    if (it == by_id.end()) continue;
    std::int64_t n = r.Int(1);
    it->second->unread_capped = n > kUnreadCap;
    it->second->unread = std::min(n, kUnreadCap);
  }
  return {};
}

common::Status ReadPeers(db::Session& session, std::string_view user_id,
                         const std::vector<std::string>& direct_ids,
                         std::unordered_map<std::string, ChatSummary*>& by_id) {
  auto peers = detail::DirectPeers(session, user_id, direct_ids);
  if (!peers) return std::unexpected(peers.error());
  for (auto& [chat, peer] : *peers) {
    auto it = by_id.find(chat);
    if (it == by_id.end()) continue;
    it->second->name = std::move(peer.name);
    it->second->peer_read_up_to = peer.read_up_to;
  }
  return {};
}

}  // namespace

common::Result<std::vector<ChatSummary>> Store::ListChats(std::string_view user_id,
                                                          std::size_t limit,
                                                          const std::optional<ChatCursor>& after) {
  // One snapshot for the page and its details, so that a message posted
  // meanwhile is either in both a chat's last message and its unread count
  // or in neither.
  std::vector<ChatSummary> chats;
  auto read = session_.Transaction([&]() -> common::Status {
    auto page = ReadPage(user_id, limit, after);
    if (!page) return std::unexpected(page.error());
    chats = std::move(*page);
    return {};
  });
  if (!read) return common::Fail(common::Error::Wrap(kListChatsFailed, read.error()));
  return chats;
}

common::Result<std::vector<ChatSummary>> Store::ReadPage(std::string_view user_id,
                                                         std::size_t limit,
                                                         const std::optional<ChatCursor>& after) {
  static const std::string head =
      "SELECT c.`id`, c.`name`, c.`type`, COALESCE(c.`last_activity`, 0) AS `activity`, "
      "COALESCE(m.`read_up_to`, 0) FROM `chat_members` m JOIN `chat_tables` c ON "
      "c.`id` = m.`chat_table_id` WHERE m.`user_table_id` = ?";
  static const std::string tail = " ORDER BY `activity` DESC, c.`id` DESC LIMIT ?";
  static const std::string first_page = head + tail;
  static const std::string later_page =
      head +
      " AND (COALESCE(c.`last_activity`, 0) < ? OR (COALESCE(c.`last_activity`, 0) = ? AND "
      "c.`id` < ?))" +
      tail;
  auto rows = after ? session_.Query(later_page, {user_id, after->activity, after->activity,
                                                  after->chat_id, static_cast<std::int64_t>(limit)})
                    : session_.Query(first_page, {user_id, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChatSummary> chats(rows->size());
  std::unordered_map<std::string, ChatSummary*> by_id;
  std::vector<std::string> ids, direct_ids;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const db::Row& r = (*rows)[i];
    ChatSummary& c = chats[i];
    c.id = r.Text(0);
    c.name = r.Text(1);
    c.direct = r.Int(2) == 0;
    c.position = {r.Int(3), c.id};
    c.read_up_to = r.Int(4);
    by_id[c.id] = &c;
    ids.push_back(c.id);
    if (c.direct) direct_ids.push_back(c.id);
  }
  if (ids.empty()) return chats;
  for (auto* step : {&ReadMemberCounts, &ReadLastMessages}) {
    if (auto done = step(session_, ids, by_id); !done) {
      return std::unexpected(done.error());
    }
  }
  // After the last messages: only chats with one past the marker are counted.
  if (auto done = ReadUnreadCounts(session_, user_id, by_id); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = ReadPeers(session_, user_id, direct_ids, by_id); !done) {
    return std::unexpected(done.error());
  }
  return chats;
}

common::Result<ReadMark> Store::MarkRead(std::string_view user_id, std::string_view chat_id,
                                         std::int64_t up_to) {
  ReadMark mark;
  auto written = session_.Transaction([&]() -> common::Status {
    // The membership row is locked first, so that two moves of one marker
    // are taken one after the other.
    // The chat's identifier as stored goes on from here (the database
    // compares identifiers without regard to letter case).
    auto marker = session_.Query(
        "SELECT `chat_table_id`, COALESCE(`read_up_to`, 0) FROM `chat_members` WHERE "
        "`chat_table_id` = ? AND `user_table_id` = ? FOR UPDATE",
        {chat_id, user_id});
    if (!marker) return std::unexpected(marker.error());
    if (marker->empty()) {
      mark.outcome = ReadOutcome::kNotMember;
      return {};
    }
    const std::string chat = marker->front().Text(0);
    mark.chat_id = chat;
    mark.read_up_to = marker->front().Int(1);
    auto message = session_.Query("SELECT 1 FROM `messages` WHERE `id` = ? AND `chat_table_id` = ?",
                                  {up_to, chat});
    if (!message) return std::unexpected(message.error());
    if (message->empty()) {
      mark.outcome = ReadOutcome::kNotInChat;
      return {};
    }
    if (up_to <= mark.read_up_to) {
      mark.outcome = ReadOutcome::kUnchanged;
      return {};
    }
    mark.outcome = ReadOutcome::kMoved;
    mark.read_up_to = up_to;
    auto moved = session_.Exec(
        "UPDATE `chat_members` SET `read_up_to` = ? WHERE `chat_table_id` = ? AND "
        "`user_table_id` = ?",
        {up_to, chat, user_id});
    if (!moved) return std::unexpected(moved.error());
    return AppendEvent(session_, kChatRead, chat, ChatReadPayload(chat, user_id, up_to));
  });
  if (!written) return common::Fail(common::Error::Wrap(kMarkReadFailed, written.error()));
  return mark;
}

}  // namespace store
