// Single messages: posting, finding one of a sender's, deleting.
#include <source_location>

#include "store/event_json.hpp"
#include "store/event_store.hpp"
#include "store/procedures.hpp"
#include "store/relation_reads.hpp"
#include "store/store.hpp"
#include "store/texts.hpp"

namespace store {

common::Result<Store::PostOutcome> Store::PostMessage(std::string_view user_id,
                                                      std::string_view chat_id,
                                                      std::string_view content) {
  // Sender and chat must still exist when the row is written: their foreign
  // keys refuse it otherwise, and the procedure then rolls back and fails.
  auto written =
      session_.ExecCommitting(kPostMessageCall, {user_id, chat_id, content, common::Now()});
  if (written) return PostOutcome::kPosted;
  if (written.error().ServerCode() == kPostNoAccountCode) return PostOutcome::kNoAccount;
  if (written.error().ServerCode() == kPostNotMemberCode) return PostOutcome::kNotMember;
  return common::Fail(common::Error::Wrap(kSendMessageFailed, written.error()));
}

common::Result<Message> Store::GetUserMessage(std::int64_t id, std::string_view user_id) {
  // Another sender's message is not found, exactly like a missing one.
  auto row = session_.First(
      "SELECT `id`,`user_table_id`,`chat_table_id`,`content` FROM `messages` "
      "WHERE ID=? AND user_table_id = ? ORDER BY `messages`.`id` LIMIT 1",
      {id, user_id});
  if (!row) return std::unexpected(row.error());
  std::vector<Message> found{detail::MessageFromRow(*row)};
  if (auto filled = detail::FillUserAndChat(session_, found, std::source_location::current());
      !filled) {
    return std::unexpected(filled.error());
  }
  return std::move(found.front());
}

common::Status Store::DeleteMessage(const Message& message) {
  auto written = session_.Transaction([&]() -> common::Status {
    // The chat's memberships are locked first, as a post locks them, so
    // that posts and deletes in one chat take their turns: the newest
    // message is then found after every earlier one has committed.
    auto members =
        session_.Query("SELECT COUNT(*) FROM `chat_members` WHERE `chat_table_id` = ? FOR UPDATE",
                       {message.chat_table_id});
    if (!members) return std::unexpected(members.error());
    auto deleted = session_.Exec("DELETE FROM `messages` WHERE ID=? AND `messages`.`id` = ?",
                                 {message.id, message.id});
    if (!deleted) return std::unexpected(deleted.error());
    // A delete that raced another one and found nothing has nothing to tell.
    if (deleted->affected_rows == 0) return {};
    // The members (other than the sender) who had not read it have one
    // unread message fewer.
    auto counted = session_.Exec(
        "UPDATE `chat_members` SET `unread` = `unread` - 1 WHERE `chat_table_id` = ? AND "
        "`user_table_id` <> ? AND COALESCE(`read_up_to`, 0) < ?",
        {message.chat_table_id, message.user_table_id, message.id});
    if (!counted) return std::unexpected(counted.error());
    // When it was the chat's newest, the one before it is.
    auto newest = session_.Exec(
        "UPDATE `chat_tables` SET `last_message_id` = (SELECT MAX(`id`) FROM `messages` WHERE "
        "`chat_table_id` = ?) WHERE `id` = ? AND `last_message_id` = ?",
        {message.chat_table_id, message.chat_table_id, message.id});
    if (!newest) return std::unexpected(newest.error());
    return AppendEvent(session_, kMessageDeleted, message.chat_table_id,
                       MessageDeletedPayload(message.chat_table_id, message.id));
  });
  if (!written) return common::Fail(common::Error::Wrap(kDeleteMessageFailed, written.error()));
  return {};
}

}  // namespace store
