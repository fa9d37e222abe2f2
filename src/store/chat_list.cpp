// The caller's chat list, newest activity first, with each chat's last
// message, unread count and read markers; and moving a read marker.
//
// A page costs at most two statements whatever its length: the page itself
// (the caller's memberships in the order of their index on (member,
// activity, chat), each with its unread count, joined to its chat, its
// member count and the newest message the chat keeps the id of), then the
// direct chats' peers. Nothing on it grows with a chat's history: the
// activity, the unread count and the newest message's id are kept, on the
// membership and the chat, by the transactions that change them.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "store/event_json.hpp"
#include "store/event_store.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace store {
namespace {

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
  // One snapshot for the page and its direct chats' peers, so that a peer's
  // read marker is read as of the same moment as the messages.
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
  // The member's chats in the order of the membership index, each with its
  // chat, member count and newest message (by the id the chat keeps).
  static const std::string head = fmt::format(
      "SELECT c.`id`, c.`name`, c.`type`, m.`activity`, COALESCE(m.`read_up_to`, 0), m.`unread`, "
      "(SELECT COUNT(*) FROM `chat_members` x WHERE x.`chat_table_id` = m.`chat_table_id`), "
      "g.`id`, g.`user_table_id`, u.`username`, LEFT(g.`content`, {}), g.`sent_time` "
      "FROM `chat_members` m STRAIGHT_JOIN `chat_tables` c ON c.`id` = m.`chat_table_id` "
      "LEFT JOIN `messages` g ON g.`id` = c.`last_message_id` "
      "LEFT JOIN `user_tables` u ON u.`id` = g.`user_table_id` WHERE m.`user_table_id` = ?",
      kPreviewCharacters);
  static const std::string tail = " ORDER BY m.`activity` DESC, m.`chat_table_id` DESC LIMIT ?";
  static const std::string first_page = head + tail;
  static const std::string later_page =
      head + " AND (m.`activity` < ? OR (m.`activity` = ? AND m.`chat_table_id` < ?))" + tail;
  auto rows = after ? session_.Query(later_page, {user_id, after->activity, after->activity,
                                                  after->chat_id, static_cast<std::int64_t>(limit)})
                    : session_.Query(first_page, {user_id, static_cast<std::int64_t>(limit)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<ChatSummary> chats(rows->size());
  std::unordered_map<std::string, ChatSummary*> by_id;
  std::vector<std::string> direct_ids;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const db::Row& r = (*rows)[i];
    ChatSummary& c = chats[i];
    c.id = r.Text(0);
    c.name = r.Text(1);
    c.direct = r.Int(2) == 0;
    c.position = {r.Int(3), c.id};
    c.read_up_to = r.Int(4);
    const std::int64_t unread = r.Int(5);
    c.unread_capped = unread > kUnreadCap;
    c.unread = std::min(unread, kUnreadCap);
    c.members = r.Int(6);
    if (r.Int(7) != 0) {
      c.last_message = LastMessage{r.Int(7), r.Text(8), r.Text(9), r.Text(10), r.NullTimeAt(11)};
    }
    by_id[c.id] = &c;
    if (c.direct) direct_ids.push_back(c.id);
  }
  if (direct_ids.empty()) return chats;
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
    // What is left unread, counted from this transaction's snapshot (taken
    // after the membership was locked, by the read above): a post or delete
    // that has not committed by then waits for the membership and then
    // changes the count this sets. Read without locks, as a locking read
    // here would wait for such a post while it waits for the membership.
    auto left = session_.Query(
        "SELECT COUNT(*) FROM `messages` WHERE `chat_table_id` = ? AND `id` > ? AND "
        "`user_table_id` <> ?",
        {chat, up_to, user_id});
    if (!left) return std::unexpected(left.error());
    auto moved = session_.Exec(
        "UPDATE `chat_members` SET `read_up_to` = ?, `unread` = ? WHERE `chat_table_id` = ? AND "
        "`user_table_id` = ?",
        {up_to, left->empty() ? 0 : left->front().Int(0), chat, user_id});
    if (!moved) return std::unexpected(moved.error());
    return AppendEvent(session_, kChatRead, chat, ChatReadPayload(chat, user_id, up_to));
  });
  if (!written) return common::Fail(common::Error::Wrap(kMarkReadFailed, written.error()));
  return mark;
}

}  // namespace store
