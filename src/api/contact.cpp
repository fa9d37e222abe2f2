// The caller's contact list: add, remove and list one-way links. The path
// segment :id is the other user's identifier, not a username.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "json/writer.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// One Contact object: the link's contact identifier and the contact's
// current names, gender and date of birth (no e-mail, no password).
void WriteContact(json::Writer& w, const store::ContactTable& link) {
  const store::UserTable& c = link.contact;
  w.BeginObject();
  w.Member("id", link.contact_id);
  w.Member("user_name", c.username);
  w.Member("first_name", c.first_name);
  w.Member("last_name", c.last_name);
  w.Member("gender", ConvertGenderToString(c.gender));
  w.Member("date_of_birth", common::DateText(c.date_of_birth));
  w.EndObject();
}

}  // namespace

void addContactHandler(const Services& s, http::Context& ctx) {
  auto user_id = s.Caller(ctx, {"error validating token: ", IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.database);
  if (auto added = store.AddContact(*user_id, ctx.Param("id")); !added) {
    logging::Printf("failed to add contact:{}", added.error().Text());
    return ctx.Error(400, ClientText(added.error()));
  }
  ctx.Text(200, "contact added successfully");
}

void DeleteContactHandler(const Services& s, http::Context& ctx) {
  auto user_id = s.Caller(ctx, {"error validating token: ", IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.database);
  if (auto deleted = store.DeleteContact(*user_id, ctx.Param("id")); !deleted) {
    logging::Printf("failed to delete contact:{}", deleted.error().Text());
    return ctx.Error(400, ClientText(deleted.error()));
  }
  ctx.Text(200, "contact deleted successfully");
}

void GetUserContactsHandler(const Services& s, http::Context& ctx) {
  auto user_id = s.Caller(ctx, {"error validating token: ", IfTokenFails::Then::kEmpty400});
  if (!user_id) return;
  store::Store store(s.database);
  auto links = store.GetUserContacts(*user_id);
  if (!links) {
    logging::Printf("failed to get contacts:{}", links.error().Text());
    return ctx.Error(400, ClientText(links.error()));
  }
  // {"contact":[...]}, or {} when the list is empty.
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  if (!links->empty()) {
    w.Key("contact");
    w.BeginArray();
    for (const auto& link : *links) WriteContact(w, link);
    w.EndArray();
  }
  w.EndObject();
  ctx.Json(200, std::move(body));
}

}  // namespace api
