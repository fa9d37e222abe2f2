#include "store/procedures.hpp"

#include <fmt/format.h>

#include <string>

#include "store/event_store.hpp"
#include "store/texts.hpp"

namespace store {

common::Status CreateProcedures(db::Session& session) {
  // SQL SECURITY INVOKER: the procedure writes with the caller's own rights.
  // Whatever fails inside rolls the whole post back and reaches the caller
  // with its own error.
  static const std::string post_message = fmt::format(
      "CREATE PROCEDURE IF NOT EXISTS `post_message_4`("
      "IN p_sender VARCHAR(255) CHARACTER SET utf8mb4, "
      "IN p_chat VARCHAR(255) CHARACTER SET utf8mb4, "
      "IN p_content LONGTEXT CHARACTER SET utf8mb4, "
      "IN p_time DATETIME(3)) "
      "MODIFIES SQL DATA SQL SECURITY INVOKER "
      "BEGIN "
      "DECLARE v_id BIGINT; "
      "DECLARE v_account, v_member BOOLEAN; "
      "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END; "
      // The sender's account, and a membership that names exactly this chat
      // (the database compares identifiers without regard to letter case),
      // are checked before anything is locked: a refused post waits for
      // nobody and makes nobody wait.
      "SELECT EXISTS (SELECT 1 FROM `user_tables` WHERE `id` = p_sender), "
      "EXISTS (SELECT 1 FROM `chat_members` WHERE `user_table_id` = p_sender "
      "AND `chat_table_id` = p_chat AND BINARY `chat_table_id` = BINARY p_chat) "
      "INTO v_account, v_member; "
      "IF NOT v_account THEN "
      "SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = {}, MESSAGE_TEXT = 'no such account'; "
      "END IF; "
      "IF NOT v_member THEN "
      "SIGNAL SQLSTATE '45000' SET MYSQL_ERRNO = {}, MESSAGE_TEXT = 'not a member of the chat'; "
      "END IF; "
      "START TRANSACTION; "
      // The chat's memberships are locked for writing before anything else,
      // by the unread counts' update: posts and deletes in one chat take
      // their turns here, and a read marker's move, which locks its
      // membership and then takes the event number, never waits on a post
      // holding that number. Only a post then holds the shared lock that
      // the message's foreign key takes on the chat row, so turning it into
      // the write lock of the activity update waits for nobody.
      "UPDATE `chat_members` SET `unread` = `unread` + (`user_table_id` <> p_sender) "
      "WHERE `chat_table_id` = p_chat; "
      "INSERT INTO `messages` (`user_table_id`,`chat_table_id`,`content`,`sent_time`) "
      "VALUES (p_sender,p_chat,p_content,p_time); "
      "SET v_id = LAST_INSERT_ID(); "
      "{}; "
      // The event names the message only; its readers build what clients
      // are sent from the message's row.
      "{}; "
      "UPDATE `chat_tables` SET `last_activity` = LAST_INSERT_ID(), `last_message_id` = v_id "
      "WHERE `id` = p_chat; "
      "UPDATE `chat_members` SET `activity` = LAST_INSERT_ID() WHERE `chat_table_id` = p_chat; "
      "COMMIT; "
      "END",
      kPostNoAccountCode, kPostNotMemberCode, detail::kTakeEventSeq,
      fmt::format(detail::kInsertEventFormat,
                  fmt::format("'{}',p_chat,CAST(v_id AS CHAR),p_time", kMessagePosted)));
  auto created = session.Exec(post_message, {});
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace store
