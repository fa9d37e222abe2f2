// The caller's contact list: add, remove and list one-way links. The path
// segment :id is the other user's identifier, not a username.
#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/texts.hpp"
#include "json/writer.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// One Contact object: the link's contact identifier and the contact's
// current names, gender and date of birth (no e-mail, no password).
void WriteContact(json::Writer& w, const store::ContactTable& link) {
  const store::UserTable& c = link.contact;
  w.BeginObject();
  w.Member(kContactIdKey, link.contact_id);
  w.Member(kContactUserNameKey, c.username);
  w.Member(kContactFirstNameKey, c.first_name);
  w.Member(kContactLastNameKey, c.last_name);
  w.Member(kContactGenderKey, ConvertGenderToString(c.gender));
  w.Member(kContactDateOfBirthKey, common::DateText(c.date_of_birth));
  w.EndObject();
}

}  // namespace

void AddContactHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenValidating, IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.stores);
  if (auto added = store.AddContact(*user_id, ctx.Param("id")); !added) {
    logging::Printf(kLogAddContactFailed, added.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, added.error())) return;
    return ctx.Error(400, ClientText(added.error()));
  }
  ctx.Text(200, kContactAdded);
}

void DeleteContactHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenValidating, IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.stores);
  if (auto deleted = store.DeleteContact(*user_id, ctx.Param("id")); !deleted) {
    logging::Printf(kLogDeleteContactFailed, deleted.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, deleted.error())) return;
    return ctx.Error(400, ClientText(deleted.error()));
  }
  ctx.Text(200, kContactDeleted);
}

void GetUserContactsHandler(const Deps& s, http::Context& ctx) {
  auto user_id = Caller(s, ctx, {kLogTokenValidating, IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.stores);
  auto links = store.GetUserContacts(*user_id);
  if (!links) {
    logging::Printf(kLogGetContactsFailed, links.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, links.error())) return;
    return ctx.Error(400, ClientText(links.error()));
  }
  // {"contact":[...]}, or {} when the list is empty.
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (!links->empty()) {
    w.Key(kContactListKey);
    w.BeginArray();
    for (const auto& link : *links) WriteContact(w, link);
    w.EndArray();
  }
  w.EndObject();
  ctx.Json(200, std::move(body));
}

}  // namespace api
