#include "store/procedures.hpp"

#include <fmt/format.h>

#include <string>

#include "store/event_store.hpp"

namespace store {

common::Status CreateProcedures(db::Session& session) {
  // SQL SECURITY INVOKER: the procedure writes with the caller's own rights.
  // Whatever fails inside rolls the whole post back and reaches the caller
  // with its own error.
  static const std::string post_message = fmt::format(
      "CREATE PROCEDURE IF NOT EXISTS `post_message_3`("
      "IN p_sender VARCHAR(255) CHARACTER SET utf8mb4, "
      "IN p_chat VARCHAR(255) CHARACTER SET utf8mb4, "
      "IN p_content LONGTEXT CHARACTER SET utf8mb4, "
      "IN p_type VARCHAR(255) CHARACTER SET utf8mb4, "
      "IN p_before_id LONGTEXT CHARACTER SET utf8mb4, "
      "IN p_after_id LONGTEXT CHARACTER SET utf8mb4, "
      "IN p_time DATETIME(3)) "
      "MODIFIES SQL DATA SQL SECURITY INVOKER "
      "BEGIN "
      "DECLARE v_id BIGINT; "
      "DECLARE v_chats INT; "
      "DECLARE v_members INT; "
      "DECLARE EXIT HANDLER FOR SQLEXCEPTION BEGIN ROLLBACK; RESIGNAL; END; "
      "START TRANSACTION; "
      // The chat row is locked for writing before anything else: the
      // message's foreign key would otherwise take a shared lock on it that
      // two posts to one chat then both try to turn into the write lock of
      // the activity update, each waiting for the other.
      "SELECT COUNT(*) INTO v_chats FROM `chat_tables` WHERE `id` = p_chat FOR UPDATE; "
      "INSERT INTO `messages` (`user_table_id`,`chat_table_id`,`content`,`sent_time`) "
      "VALUES (p_sender,p_chat,p_content,p_time); "
      "SET v_id = LAST_INSERT_ID(); "
      // The memberships, whose activity and unread counts move too, are locked before the
      // event number is taken: a read marker's move locks its membership
      // first and the number after it, so holding the number while waiting
      // for a membership could wait on each other.
      "SELECT COUNT(*) INTO v_members FROM `chat_members` WHERE `chat_table_id` = p_chat "
      "FOR UPDATE; "
      "{}; "
      "{}; "
      "UPDATE `chat_tables` SET `last_activity` = LAST_INSERT_ID(), `last_message_id` = v_id "
      "WHERE `id` = p_chat; "
      "UPDATE `chat_members` SET `activity` = LAST_INSERT_ID(), "
      "`unread` = `unread` + (`user_table_id` <> p_sender) WHERE `chat_table_id` = p_chat; "
      "COMMIT; "
      "END",
      detail::kTakeEventSeq,
      fmt::format(detail::kInsertEventFormat,
                  "p_type,p_chat,CONCAT(p_before_id,v_id,p_after_id),p_time"));
  auto created = session.Exec(post_message, {});
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace store
