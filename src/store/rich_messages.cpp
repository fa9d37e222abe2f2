// Messages in the richer shape (sender's names, sent and edit times), and
// editing a message.
#include <fmt/format.h>

#include <algorithm>

#include "store/event_json.hpp"
#include "store/event_store.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace store {
namespace detail {

const std::string& RichMessageColumns() {
  // The order here is a contract with RichMessageFromRow, which reads by position. SearchMessages
  // also appends the chat's name and type behind these nine columns and reads them at 9 and 10, so
  // adding a column means moving those too.
  static const std::string columns =
      "m.`id`, m.`chat_table_id`, m.`user_table_id`, u.`username`, u.`first_name`, "
      "u.`last_name`, m.`content`, m.`sent_time`, m.`edited_time`";
  return columns;
}

// Takes nine consecutive columns, `first` to `first + 8`, in the order RichMessageColumns() lists
// them.
RichMessage RichMessageFromRow(const db::Row& r, std::size_t first) {
  RichMessage m;
  m.id = r.Int(first);
  m.chat_id = r.Text(first + 1);
  m.sender_id = r.Text(first + 2);
  m.sender_username = r.Text(first + 3);
  m.sender_first_name = r.Text(first + 4);
  m.sender_last_name = r.Text(first + 5);
  m.content = r.Text(first + 6);
  m.sent_time = r.NullTimeAt(first + 7);
  m.edited_time = r.NullTimeAt(first + 8);
  return m;
}

}  // namespace detail

common::Result<std::vector<RichMessage>> Store::GetRichMessagePage(std::string_view chat_id,
                                                                   const MessagePage& page) {
  // The chat goes in first because its placeholder precedes the ones AppendPage adds.
  std::vector<db::Param> params{chat_id};
  // The LEFT JOIN keeps a message even when no user row matches its sender.
  std::string sql = fmt::format(
      "SELECT {} FROM `messages` m LEFT JOIN `user_tables` u ON u.`id` = m.`user_table_id` "
      "WHERE m.`chat_table_id` = ?",
      detail::RichMessageColumns());
  const bool newest = detail::AppendPage(sql, params, page, "m.`id`");
  auto rows = session_.Query(sql, params);
  if (!rows) return common::Fail(common::Error::Wrap(kNoMessageForChat, rows.error()));
  std::vector<RichMessage> messages;
  messages.reserve(rows->size());
  for (const auto& r : *rows) messages.push_back(detail::RichMessageFromRow(r));
  // With messages 5, 6, 7 and a limit of 2, a page without `after` arrives as 7, 6 and leaves as
  // 6, 7.
  if (newest) std::reverse(messages.begin(), messages.end());
  return messages;
}

common::Result<std::optional<RichMessage>> Store::EditMessage(std::string_view user_id,
                                                              std::int64_t message_id,
                                                              std::string_view content) {
  static const std::string read = fmt::format(
      "SELECT {} FROM `messages` m LEFT JOIN `user_tables` u ON u.`id` = m.`user_table_id` "
      "WHERE m.`id` = ?",
      detail::RichMessageColumns());
  std::optional<RichMessage> edited;
  auto written = session_.Transaction([&]() -> common::Status {
    // Should the callback run more than once, a row from an earlier run must not survive one that
    // matches nothing.
    edited.reset();
    // Another sender's message is not found, exactly like a missing one.
    auto changed = session_.Exec(
        "UPDATE `messages` SET `content` = ?, `edited_time` = ? WHERE `id` = ? AND "
        "`user_table_id` = ?",
        {content, common::Now(), message_id, user_id});
    if (!changed) return std::unexpected(changed.error());
    // Success with `edited` still empty: the caller gets an empty optional, not an error, and no
    // event is recorded.
    if (changed->affected_rows == 0) return {};
    // Read back inside the transaction, since the event needs the chat and sender names that the
    // update does not return.
    auto row = session_.First(read, {message_id});
    if (!row) return std::unexpected(row.error());
    edited = detail::RichMessageFromRow(*row);
    return AppendEvent(session_, kMessageUpdated, edited->chat_id, RichMessageJson(*edited));
  });
  // Tested before `edited` is used, which may already be filled when appending the event fails.
  if (!written) return common::Fail(common::Error::Wrap(kEditMessageFailed, written.error()));
  return edited;
}

}  // namespace store
