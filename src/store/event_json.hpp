// Everything clients see as JSON of the stored records and of the live
// events, built in this one place: a user, a chat and a message as the
// history shows them, the payloads the store writes into the events table,
// and the text frames the live feed sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "store/event_store.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace store {

// A sender; the password digest is never sent.
std::string UserJson(const UserTable& u);
std::string ChatJson(const ChatTable& c);
// One message object, with its sender's and chat's JSON already made.
void WriteMessage(json::Writer& w, const Message& m, std::string_view user_json,
                  std::string_view chat_json);
// One message object on its own: the payload of "message.created".
std::string MessageJson(const Message& m);

// The payloads of the other events the store writes.
std::string MessageDeletedPayload(std::string_view chat_id, std::int64_t message_id);
std::string ChatCreatedPayload(std::string_view chat_id, std::string_view chat_name);

// The richer shapes: a message (the payload of "message.updated" too), a
// page of them, the chat list with its cursor, a read marker (and the
// payload of "chat.read"), search results.
std::string RichMessageJson(const RichMessage& m);
std::string RichMessagesJson(const std::vector<RichMessage>& messages);
std::string ChatListJson(const std::vector<ChatSummary>& chats,
                         const std::optional<std::string>& next);
std::string ReadMarkJson(const ReadMark& mark);
std::string ChatReadPayload(std::string_view chat_id, std::string_view user_id, std::int64_t up_to);
std::string SearchHitsJson(const std::vector<SearchHit>& hits);

// {"type":"ready","seq":n}
std::string ReadyFrame(std::int64_t seq);
// {"type":"resync"}
std::string ResyncFrame();
// The frame of a stored event: its type and seq, then the payload as the
// type wants it ("message" or "chat" holds it; a deletion's members are
// inlined). Empty for a type this version does not know.
std::string EventFrame(const Event& event);

}  // namespace store
