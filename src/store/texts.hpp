// The texts of the store: the prefixes its errors carry (which reach the log
// and, through the handlers, some answers), its own log lines, the names and
// members of the events live clients receive, and the names of the locks
// that every service process must agree on.
//
// These texts are part of the service's contract with its clients and with
// the people and programs that read its log. Their odd spellings (double
// blanks, blanks before a colon or missing after it, letter case) are
// deliberate: do not change or "correct" any of them. A new text may be
// added; an existing one stays exactly as it is.
//
// Texts with "{}" are format strings for fmt; the rest are used as they are.
#pragma once

#include <string_view>

namespace store {

// ---- The chat list, read markers, edits and search.
inline constexpr std::string_view kListChatsFailed = "failed to list chats: ";
inline constexpr std::string_view kMarkReadFailed = "failed to mark read: ";
inline constexpr std::string_view kEditMessageFailed = "failed to edit message: ";
inline constexpr std::string_view kSearchFailed = "failed to search messages: ";

// ---- Users.
inline constexpr std::string_view kReadUserFailed = "failed to read user: ";
inline constexpr std::string_view kCreateUserFailed = "failed to create user: ";
inline constexpr std::string_view kUpdateUserFailed = "failed to Update user: ";
inline constexpr std::string_view kReplacePasswordFailed = "failed to replace password: ";
inline constexpr std::string_view kFindUserToDeleteFailed = "failed to find user to delete: ";
inline constexpr std::string_view kDeleteUserFailed = "failed to delete user: ";
inline constexpr std::string_view kLogGetUserFailed = "failed to get user: {}";
// Written when the username collation is applied to stored accounts.
inline constexpr std::string_view kLogSharedUsername =
    "username \"{}\" is shared by {} accounts: {}";

// ---- Contacts.
inline constexpr std::string_view kSameIds = "user id  and contact id are the same";
inline constexpr std::string_view kContactExists = "contact already exists";
inline constexpr std::string_view kContactToDeleteMissing = "contact for delete not found";
inline constexpr std::string_view kFindContactFailed = "failed to find contact:";
inline constexpr std::string_view kContactTestFailed = "failed to check if contact exists: ";
inline constexpr std::string_view kAddContactFailed = "failed to add contact:";
inline constexpr std::string_view kGetContactsFailed = "failed to get contacts:";
inline constexpr std::string_view kFillContactFailed = "failed to fill contact:";
inline constexpr std::string_view kDeleteContactFailed = "failed to delete contact: ";
inline constexpr std::string_view kLogContactNotFound = "record not found";
inline constexpr std::string_view kLogCreateContact = "create contact";

// ---- Chats and messages.
inline constexpr std::string_view kNoMessageForChat = "no  message found for chat ";
inline constexpr std::string_view kNoChatForUser = "no  chat found for user ";
// The chat list's refusal for a user without chats (one blank only).
inline constexpr std::string_view kNoChatsOfUser = "no chat found for user ";
inline constexpr std::string_view kCreateChatMemberFailed = "cannot create chat member: ";
inline constexpr std::string_view kRepeatedChatTestFailed = "error checking for repeated chat: ";
inline constexpr std::string_view kDirectChatIdFailed = "error generating chat id for chat: ";
inline constexpr std::string_view kChatMembersFailed = "error generating chat member for chat : ";
inline constexpr std::string_view kWrongUserCount = "wrong number of users";
inline constexpr std::string_view kSameUserIds = "two ids are the same";
inline constexpr std::string_view kSendMessageFailed = "error sending message: ";
inline constexpr std::string_view kDeleteMessageFailed = "error deleting message: ";
inline constexpr std::string_view kLogNoDirectChat = "no direct chat found: {} ";
inline constexpr std::string_view kLogDirectChatTestFailed =
    "failed to query for repeated direct chat : {} ";
inline constexpr std::string_view kLogDirectChatExists = "direct chat already exists: {}";
inline constexpr std::string_view kLogUndecodableUserId = "user id \"{}\" does not decode: {}";

// ---- Events: their types, the members of the payloads the store writes,
// and the prefix of a failure to record one.
inline constexpr std::string_view kMessageCreated = "message.created";
inline constexpr std::string_view kMessageDeleted = "message.deleted";
inline constexpr std::string_view kChatCreated = "chat.created";
inline constexpr std::string_view kMessageUpdated = "message.updated";
inline constexpr std::string_view kChatRead = "chat.read";
// The stored form of a post's event: its payload is only the message's
// identifier, and readers of the log turn it into "message.created".
inline constexpr std::string_view kMessagePosted = "message.posted";
// chat.created, and each entry of the chat list.
inline constexpr std::string_view kChatIdKey = "ChatID";
inline constexpr std::string_view kChatNameKey = "ChatName";
// message.deleted.
inline constexpr std::string_view kDeletedChatIdKey = "chat_id";
inline constexpr std::string_view kDeletedMessageIdKey = "id";
inline constexpr std::string_view kRecordEventFailed = "error recording event: ";

// ---- Limits: "failed to validate: <JSON name> is too long".
inline constexpr std::string_view kTooLongFormat = "failed to validate: {} is too long";

// ---- JSON member names of the stored records as clients see them: a user
// (also the shape of a listed group member), a chat, a message, and the
// {"Time":...,"Valid":...} of a time that may be unset.
inline constexpr std::string_view kRecordIdKey = "ID";
inline constexpr std::string_view kUserUsernameKey = "Username";
inline constexpr std::string_view kUserFirstNameKey = "FirstName";
inline constexpr std::string_view kUserLastNameKey = "LastName";
inline constexpr std::string_view kUserPasswordKey = "Password";
inline constexpr std::string_view kUserGenderKey = "Gender";
inline constexpr std::string_view kUserEmailKey = "Email";
inline constexpr std::string_view kUserDateOfBirthKey = "DateOfBirth";
inline constexpr std::string_view kCreatedTimeKey = "CreatedTime";
inline constexpr std::string_view kDeletedTimeKey = "DeletedTime";
inline constexpr std::string_view kChatRecordNameKey = "Name";
inline constexpr std::string_view kChatRecordTypeKey = "Type";
inline constexpr std::string_view kMessageUserIdKey = "UserTableID";
inline constexpr std::string_view kMessageUserKey = "UserTable";
inline constexpr std::string_view kMessageChatIdKey = "ChatTableID";
inline constexpr std::string_view kMessageChatKey = "ChatTable";
inline constexpr std::string_view kMessageContentKey = "Content";
inline constexpr std::string_view kNullTimeTimeKey = "Time";
inline constexpr std::string_view kNullTimeValidKey = "Valid";

// ---- Frames of a live connection.
inline constexpr std::string_view kReadyFrameFormat = R"({{"type":"ready","seq":{}}})";
inline constexpr std::string_view kResyncFrame = R"({"type":"resync"})";
// An event frame: this head, then the event's own part, then "}".
inline constexpr std::string_view kEventFrameHeadFormat = R"({{"type":{},"seq":{},)";
inline constexpr std::string_view kEventMessageMember = R"("message":)";
inline constexpr std::string_view kEventChatMember = R"("chat":)";

}  // namespace store
