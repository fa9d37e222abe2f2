// The texts of the API layer: answer bodies, log lines and their prefixes,
// JSON member names and words of the wire format.
//
// These texts are part of the service's contract with its clients and with
// the people and programs that read its log. Clients compare answers byte for
// byte, and log readers search for these lines as they are. Their odd
// spellings (letter case, double blanks, missing or extra blanks, grammar)
// are deliberate: do not change or "correct" any of them. A new text may be
// added; an existing one stays exactly as it is.
//
// Texts with "{}" are format strings for fmt; the rest are used as they are.
// The JSON names in the Fields() of a request record, and its kName, stay
// with the record; they are part of the contract too, for a body that does
// not bind is answered with them.
#pragma once

#include <string_view>

#include "store/texts.hpp"

namespace api {

// ---- Answers every route may give.
inline constexpr std::string_view kInternalServerError = "internal server error";
inline constexpr std::string_view kUserNotFound = "user not found";
inline constexpr std::string_view kDatabaseError = "database error";
// Prefix of every validation refusal: "failed to validate: <rule>".
inline constexpr std::string_view kFailedToValidate = "failed to validate: ";
inline constexpr std::string_view kFailedToValidateFormat = "failed to validate: {}";

// ---- Log prefixes for a request body that does not bind. Routes differ.
// Opening a direct or a group chat.
inline constexpr std::string_view kLogChatBodyUnbound = "failed to bind json, ";
// Registration.
inline constexpr std::string_view kLogRegisterBodyUnbound = "failed to bind json";
// Login, password change, name edit, profile update and message delete.
inline constexpr std::string_view kLogBodyUnbound = "error binding JSON:";
// Posting a message.
inline constexpr std::string_view kLogPostBodyUnbound = "error binding json:";

// ---- Log prefixes for a caller's token that fails. Routes differ.
inline constexpr std::string_view kLogTokenUserNotFound = "failed to find user by token: ";
inline constexpr std::string_view kLogTokenNotValidated = "failed to validate token: ";
inline constexpr std::string_view kLogTokenValidating = "error validating token: ";
inline constexpr std::string_view kLogTokenGetId = "error get ID:";
inline constexpr std::string_view kLogTokenValidatingUser = "error validating user: ";

// ---- The guard.
inline constexpr std::string_view kAuthorizationRequired = "Authorization is required";
inline constexpr std::string_view kLogGuardTokenFailed = "failed to validate token: {}";
inline constexpr std::string_view kLogGuardUserGone = "user ID is not in the DataBase: ";

// ---- Reading users and chats, shared by several routes.
inline constexpr std::string_view kLogReadUserFailed = "failed to read user: {}";
inline constexpr std::string_view kLogUsersChatsFailed = "failed to get users chats: {}";
inline constexpr std::string_view kLogNotChatMember = "user {} is not a member of chat {}";

// ---- Registration and the account form.
inline constexpr std::string_view kRepeatedUsername = "repeated username";
inline constexpr std::string_view kLogRepeatedUsername = "repeated userName";
inline constexpr std::string_view kInvalidDateOfBirth = "failed to validate: invalid date of birth";
inline constexpr std::string_view kLogConvertFormFailed = "failed to convert register form to user";
inline constexpr std::string_view kLogCreateTokenFailed = "failed to create token";
inline constexpr std::string_view kLogRepeatedUserTestFailed =
    "failed to check for repeated user: {}";
inline constexpr std::string_view kLogStoreNewUserFailed = "failed to store new user: {}";
// Validation rules, in the order they are checked.
inline constexpr std::string_view kUsernameTooShort =
    "username length must be more than 5 characters";
inline constexpr std::string_view kFirstNameTooShort =
    "first name length must be more than 3 characters";
inline constexpr std::string_view kLastNameTooShort =
    "last name length must be more than 3 characters";
inline constexpr std::string_view kGenderMissing = "please fill the gender section";
inline constexpr std::string_view kGenderUnknown = "wrong gender type ";
inline constexpr std::string_view kDateOfBirthMissing = "please fill the date of birth section";
inline constexpr std::string_view kPasswordTooShort = "password is too short";
inline constexpr std::string_view kPasswordMismatch = "password does not match";
inline constexpr std::string_view kEmailInvalid = "please insert a valid email address";
// A date of birth that is not a day: "failed to parse date "<text>" is not ...".
inline constexpr std::string_view kDateParseFailed = "failed to parse date ";
inline constexpr std::string_view kDateNotADayFormat = "\"{}\" is not a day written as YYYY-MM-DD";
// Gender words as clients write them (in any ASCII letter case) ...
inline constexpr std::string_view kGenderWordMale = "male";
inline constexpr std::string_view kGenderWordFemale = "female";
inline constexpr std::string_view kGenderWordNonBinary = "non binary";
// ... and as the service answers with them.
inline constexpr std::string_view kGenderMale = "Male";
inline constexpr std::string_view kGenderFemale = "Female";
inline constexpr std::string_view kGenderNonBinary = "NonBinary";

// ---- Login.
inline constexpr std::string_view kLoginRefused = "the username or password is incorrect";
inline constexpr std::string_view kLoginWrongPassword = "username or password are incorrect";
inline constexpr std::string_view kLogCreateTokenFailedFormat = "failed to create token: {}";

// ---- The caller's own account.
inline constexpr std::string_view kWrongUsername = "the username is incorrect";
inline constexpr std::string_view kLogUpdatingUserFailed = "error updating user:{}";
inline constexpr std::string_view kLogReadAccountForPassword = "error getting user from database:";
inline constexpr std::string_view kLogReadAccountForNames = "error getting username from database:";
inline constexpr std::string_view kPasswordChanged = "password change successfully";
inline constexpr std::string_view kNamesEdited = "firstname and lastname edited successfully";
inline constexpr std::string_view kUserUpdated = "user updated successfully";
inline constexpr std::string_view kUserDeleted = "user deleted successfully";
inline constexpr std::string_view kValidatingUserFailed = "error validating user";
inline constexpr std::string_view kReadingUserFailed = "error reading user";
inline constexpr std::string_view kLogReadingUserFailed = "error reading user:{}";
inline constexpr std::string_view kLogConvertFormForUpdateFailed =
    "error converting registerForm to user:{}";
inline constexpr std::string_view kLogDeleteUserFailed = "failed to delete user:{}";
// The 409 of an account that other rows still name.
inline constexpr std::string_view kUserStillReferenced =
    "failed to delete user: contacts, chat memberships or messages still refer to the account";
// The standard output line of an update about to be written: the record's
// members between braces, separated by blanks; see UpdateLine.
inline constexpr std::string_view kUpdateLineFormat =
    "{{{} {} {} {} {} {} {} {}T00:00:00Z {} {{{} false}}}}";

// ---- Contacts.
inline constexpr std::string_view kContactAdded = "contact added successfully";
inline constexpr std::string_view kContactDeleted = "contact deleted successfully";
inline constexpr std::string_view kLogAddContactFailed = "failed to add contact:{}";
inline constexpr std::string_view kLogDeleteContactFailed = "failed to delete contact:{}";
inline constexpr std::string_view kLogGetContactsFailed = "failed to get contacts:{}";
// The contact list {"contact":[...]} and the members of each Contact.
inline constexpr std::string_view kContactListKey = "contact";
inline constexpr std::string_view kContactIdKey = "id";
inline constexpr std::string_view kContactUserNameKey = "user_name";
inline constexpr std::string_view kContactFirstNameKey = "first_name";
inline constexpr std::string_view kContactLastNameKey = "last_name";
inline constexpr std::string_view kContactGenderKey = "gender";
inline constexpr std::string_view kContactDateOfBirthKey = "date_of_birth";

// ---- Chats. The chat list's members are the chat.created event's,
// store::kChatIdKey and store::kChatNameKey.
inline constexpr std::string_view kSelfDirectChat = "cannot open a direct chat with yourself";
inline constexpr std::string_view kTooManyMembers = "too many members";
// A group's requester who is not among its members: this answer, that log.
inline constexpr std::string_view kGroupRequesterNotListed = "Invalid token";
inline constexpr std::string_view kLogGroupRequesterNotListed = "you're not allowed";
inline constexpr std::string_view kLogDirectChatCreated = "direct chat created";
inline constexpr std::string_view kLogCreateChatFailedComma = "failed to create chat, ";
inline constexpr std::string_view kLogCreateChatFailed = "failed to create chat: {}";
inline constexpr std::string_view kEmptyChatList = "[]";

// ---- A chat's history.
inline constexpr std::string_view kHistoryRefused = "failed to get chat messages";
inline constexpr std::string_view kInvalidPage = "invalid page";
// ---- The chat list, read markers, edits and search: answers and log lines.
inline constexpr std::string_view kInvalidBody = "invalid body";
inline constexpr std::string_view kInvalidMessage = "invalid message";
inline constexpr std::string_view kInvalidQuery = "invalid query";
inline constexpr std::string_view kChatNotFound = "chat not found";
inline constexpr std::string_view kMessageNotFoundError = "message not found";
inline constexpr std::string_view kLogListChatsFailed = "failed to list chats: {}";
inline constexpr std::string_view kLogMarkReadFailed = "failed to mark read: {}";
inline constexpr std::string_view kLogEditMessageFailed = "failed to edit message: {}";
inline constexpr std::string_view kLogSearchFailed = "failed to search: {}";
inline constexpr std::string_view kLogGetMessagesFailed = "failed to get messages: {}";

// ---- Messages.
inline constexpr std::string_view kMessageSentAnswer = "message sent successfully";
inline constexpr std::string_view kMessageDeletedAnswer = "message deleted successfully";
inline constexpr std::string_view kLogMessageFailed = "error:{}";
inline constexpr std::string_view kMessageIdInvalid = "error converting string ID to int";
inline constexpr std::string_view kLogMessageIdInvalid = "error converting string ID to int: {}";
inline constexpr std::string_view kMessageNotFound =
    "error finding message with provided message and user ID";
inline constexpr std::string_view kLogMessageNotFound =
    "error finding message with provided message and user ID: {}";
// Why a message identifier did not parse.
inline constexpr std::string_view kIdInvalidSyntaxFormat = "parsing \"{}\": invalid syntax";
inline constexpr std::string_view kIdOutOfRangeFormat = "parsing \"{}\": value out of range";

// The JSON member names of records that handlers write themselves.
using store::kCreatedTimeKey;
using store::kDeletedTimeKey;
using store::kRecordIdKey;
using store::kUserDateOfBirthKey;
using store::kUserEmailKey;
using store::kUserFirstNameKey;
using store::kUserGenderKey;
using store::kUserLastNameKey;
using store::kUserPasswordKey;
using store::kUserUsernameKey;

}  // namespace api
