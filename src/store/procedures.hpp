// Stored procedures: writes whose whole transaction runs inside the
// database, in one round trip from the service.
//
// `post_message_4` checks that the sender's account exists and that the
// sender is a member of the chat, then stores a message (with its sent time)
// and its event, marks the chat's newest activity and message on
// the chat and its memberships, counts the message as unread for the other
// members, and commits. Taking the event sequence
// number locks the sequence row until the commit, so every event-writing transaction waits for the
// one before it; run from the service, that wait would last two round trips (and however long the
// holding thread waits for a core in between), done here it lasts only the database's own work.
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "db/session.hpp"

namespace store {

// A procedure's name carries its version: a changed body gets a new name, so
// processes of the old and the new version can run side by side during a
// rolling restart, each calling its own, and no process ever replaces a
// procedure another one is calling.
//
// Arguments: sender id, chat id, content, the sent time. A refused post
// fails with one of the two error codes below and writes nothing.
inline constexpr std::string_view kPostMessageCall = "CALL `post_message_4`(?,?,?,?)";
inline constexpr int kPostNoAccountCode = 45001;
inline constexpr int kPostNotMemberCode = 45002;

// Creates the procedures this version calls, where missing.
common::Status CreateProcedures(db::Session& session);

}  // namespace store
