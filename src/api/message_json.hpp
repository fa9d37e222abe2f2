// A chat history message as clients see it, in the history of GET /chat/:id
// and in the live "message.created" event alike.
#pragma once

#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "store/records.hpp"
#include "store/store.hpp"

namespace api {

// A sender; the password digest is never sent.
std::string UserJson(const store::UserTable& u);
std::string ChatJson(const store::ChatTable& c);
// One message object, with its sender's and chat's JSON already made.
void WriteMessage(json::Writer& w, const store::Message& m, std::string_view user_json,
                  std::string_view chat_json);
// One message object on its own, split where its identifier goes (the
// identifier of `m` is not looked at).
store::Store::AroundId MessageJsonAroundId(const store::Message& m);

}  // namespace api
