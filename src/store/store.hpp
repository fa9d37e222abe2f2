// Store operations: everything the handlers ask of the database.
//
// A Store made from the Database takes a pooled connection for each of its
// operations and gives it back when the operation ends, so its owner never
// holds one in between; one made from a Session works on that session (its
// transactions and locks included). Every error it returns wraps the
// lower error with the operation's own prefix, so the not-found error stays
// testable (common::ErrorKind::kNotFound) where the operation keeps it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/identifier.hpp"
#include "common/error.hpp"
#include "db/database.hpp"
#include "db/session.hpp"
#include "store/records.hpp"
#include "store/summaries.hpp"

namespace store {

// Whether an update writes the gender. By default a gender of 0 counts as
// "not given" and is left out; kAlways writes it whatever its value, for a
// caller that knows a 0 is an explicit Male.
enum class GenderWrite { kIfSet, kAlways };

// A window of a chat's history, by message identifier.
struct MessagePage {
  std::size_t limit = 100;
  std::optional<std::int64_t> before;  // only messages older than this one
  std::optional<std::int64_t> after;   // only messages newer than this one
};

namespace detail {
// Appends the bounds of `page` on `id_column`, then its order and limit, to
// `sql` (whose WHERE clause already picks the chat), and their values to
// `params`. True when the rows come newest first (a page that does not
// start after a message takes the newest `limit`), so the caller reverses
// them into oldest first. Both orders walk the index on (chat, id).
bool AppendPage(std::string& sql, std::vector<db::Param>& params, const MessagePage& page,
                std::string_view id_column);
}  // namespace detail

// What became of a write that takes a username no other account may have.
struct NameClaim {
  enum Outcome { kWritten, kTaken, kTestFailed, kWriteFailed };
  Outcome outcome = kWritten;
  std::optional<common::Error> error;  // set for the two failures
};

// What the layers above hold to reach the database: a Store opened from it
// takes pooled connections as Store(db::Database&) does. Cheap to copy; the
// Database must outlive it.
class Handle {
 public:
  explicit Handle(db::Database& database) : database_(&database) {}
  db::Database& Database() const { return *database_; }

 private:
  db::Database* database_;
};

class Store {
 public:
  explicit Store(db::Database& database)
      : owned_(database.NewSession(db::Hold::kPerUnit)), session_(*owned_) {}
  explicit Store(const Handle& handle) : Store(handle.Database()) {}
  explicit Store(db::Session& session) : session_(session) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users.
  common::Status CreateUser(const User& user);
  common::Result<UserTable> ReadUserByUsername(std::string_view username);
  // Reads every column but the password digest, which stays empty.
  common::Result<UserTable> ReadUser(std::string_view id);
  // Writes the non-empty username, names, password digest, a gender other
  // than 0 (any gender with GenderWrite::kAlways) and a set date of birth;
  // never the id, e-mail or times. All in one statement.
  common::Status UpdateUser(std::string_view id, const UserTable& new_info,
                            GenderWrite gender_write = GenderWrite::kIfSet);
  // Writes `replacement` as the account's password, only while the column
  // still holds `expected` (the value a check just verified), so a change
  // made meanwhile by another request is never overwritten. True when the
  // row was written.
  common::Result<bool> ReplacePassword(std::string_view id, std::string_view expected,
                                       std::string_view replacement);
  // Deletes the account with the contact links that name it (either way)
  // and its memberships of chats in which it has no message, in one
  // transaction. An account with messages of its own stays, and the error
  // is the messages' foreign key (common::ErrorKind::kForeignKey).
  common::Status DeleteUser(std::string_view id);
  // Creates the user unless some account has its username already. The test
  // and the insert run under the username's lock, so of simultaneous
  // registrations of one name (in any process) exactly one is written. A
  // failed test other than "no such user" is logged.
  NameClaim CreateUserIfNameFree(const User& user);
  // Whether some account has the username, read without its lock (a test
  // that can be made before costly work; CreateUserIfNameFree makes it again
  // under the lock). A failed read is logged.
  common::Result<bool> IsUsernameTaken(std::string_view username);
  // Writes `change`, whose username is set, unless an account other than
  // `id` has that username; tested and written under the username's lock.
  // `before_write` runs just before the write.
  NameClaim UpdateUserIfNameFree(std::string_view id, const UserTable& change,
                                 GenderWrite gender_write,
                                 const std::function<void()>& before_write);

  // ---- Contacts (contact_tables): one-way links from an owner to a contact.
  // Adds the link unless it exists; the pair's key refuses a second link
  // from simultaneous adds, which are answered as for an existing one.
  common::Status AddContact(std::string_view user_id, std::string_view contact_id);
  // The owner's links in stored order, each with the contact's row (no
  // password) filled in.
  common::Result<std::vector<ContactTable>> GetUserContacts(std::string_view user_id);
  common::Status DeleteContact(std::string_view user_id, std::string_view contact_id);

  // ---- Chats (chat_tables, chat_members).
  // The users named by `usernames`, in that order, read in one round trip;
  // each name finds what ReadUserByUsername finds, and the first name that
  // no user has fails the same way.
  common::Result<std::vector<UserTable>> ReadUsersByUsernames(
      const std::vector<std::string>& usernames);
  // Creates a chat with one membership per listed user, all in one
  // transaction, and returns its identifier. A direct chat's identifier is
  // fixed by its two users; when that chat exists already, its identifier
  // is returned and nothing is written. An empty name becomes the users'
  // usernames joined. `ids` makes the seed of a group's identifier.
  common::Result<std::string> NewChat(std::string_view name, ChatType type,
                                      const std::vector<UserTable>& users, auth::IdGenerator& ids);
  // The chat's messages by ascending identifier, with sender and chat rows.
  common::Result<std::vector<Message>> GetChatMessages(std::string_view chat_id);
  // At most `page.limit` of the chat's messages, oldest first, with sender
  // and chat rows: with `page.after`, the oldest ones newer than it; else the
  // newest ones. `page.before` keeps only messages older than it. The rows
  // of identifiers `known` holds are left empty (a streamed history has
  // them from an earlier page).
  common::Result<std::vector<Message>> GetChatMessagePage(
      std::string_view chat_id, const MessagePage& page,
      const std::function<bool(std::string_view)>& known = {});
  // The identifier of the chat's newest message; 0 when it has none.
  common::Result<std::int64_t> LastMessageId(std::string_view chat_id);
  // The user's memberships in stored order, with user and chat rows.
  common::Result<std::vector<ChatMember>> GetUsersChatMembers(std::string_view user_id);
  // True when one of the user's memberships names exactly this chat.
  common::Result<bool> IsChatMember(std::string_view user_id, std::string_view chat_id);

  // ---- The chat list, read markers, edits and search (summaries.hpp).
  // A page of the user's chats, newest activity first, from after `after`.
  common::Result<std::vector<ChatSummary>> ListChats(std::string_view user_id, std::size_t limit,
                                                     const std::optional<ChatCursor>& after);
  // Moves the user's read marker in the chat forward to message `up_to`, and
  // records a "chat.read" event when it moved.
  common::Result<ReadMark> MarkRead(std::string_view user_id, std::string_view chat_id,
                                    std::int64_t up_to);
  // A page of the chat's messages in the richer shape, oldest first.
  common::Result<std::vector<RichMessage>> GetRichMessagePage(std::string_view chat_id,
                                                              const MessagePage& page);
  // Gives the user's own message `message_id` new content and an edit time,
  // and records a "message.updated" event; nothing when the user has no such
  // message.
  common::Result<std::optional<RichMessage>> EditMessage(std::string_view user_id,
                                                         std::int64_t message_id,
                                                         std::string_view content);
  // Messages of the user's chats holding every word, newest first.
  common::Result<std::vector<SearchHit>> SearchMessages(std::string_view user_id,
                                                        const SearchQuery& query);
  // ---- Messages (messages).
  // Stores `content` as a message of `user_id` to `chat_id` and, in the
  // same transaction, its event, in one round trip, when the account exists
  // and one of its memberships names exactly this chat (tested in that
  // order); otherwise writes nothing and says which test failed.
  enum class PostOutcome { kPosted, kNoAccount, kNotMember };
  common::Result<PostOutcome> PostMessage(std::string_view user_id, std::string_view chat_id,
                                          std::string_view content);
  // The message `id` if `user_id` sent it (sender and chat rows filled in);
  // the not-found error otherwise.
  common::Result<Message> GetUserMessage(std::int64_t id, std::string_view user_id);
  // Deletes the message and records its "message.deleted" event, together.
  common::Status DeleteMessage(const Message& message);

 private:
  std::optional<db::Session> owned_;
  // True when an account other than `id` has `username`.
  common::Result<bool> IsUsernameTakenByOther(std::string_view username, std::string_view id);
  // Runs `taken` and, when it says the name is free, `write`; a write that
  // the unique key on live usernames refuses counts as a taken name.
  // The chat list's statements for ListChats, inside its transaction.
  common::Result<std::vector<ChatSummary>> ReadPage(std::string_view user_id, std::size_t limit,
                                                    const std::optional<ChatCursor>& after);
  NameClaim ClaimUsername(const std::function<common::Result<bool>()>& taken,
                          const std::function<common::Status()>& write);

  db::Session& session_;
};

// Reads a user row selected with UserColumns() (or db::ColumnList of
// user_tables, whose blanked columns read as empty), starting at column
// `first` of `row`.
UserTable UserFromRow(const db::Row& row, std::size_t first = 0);
// Every column of user_tables in order.
const std::string& UserColumns();

// ---- Chats: helpers that need no database.

// The pair the chat list shows.
struct ChatIDAndChatName {
  std::string chat_id;
  std::string chat_name;
};

// SHA-1 of the two users' identifier texts, smaller first: the same chat
// whoever of the two asks. Needs exactly two distinct, decodable identifiers.
common::Result<std::string> GenerateChatIDForDirectChat(const std::vector<UserTable>& users);
// One pair per membership, in order; an empty list is an error.
common::Result<std::vector<ChatIDAndChatName>> GetUsersChatIDAndChatName(
    const std::vector<ChatMember>& members);

}  // namespace store
