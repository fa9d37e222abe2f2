// POST /user/edit: new first and last names for the caller's own account.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/own_account.hpp"
#include "api/texts.hpp"
#include "store/limits.hpp"
#include "store/store.hpp"

namespace api {
namespace {

struct Information {
  static constexpr std::string_view kName = "Information";

  std::string username;
  std::string firstname;
  std::string lastname;

  template <class F>
  void Fields(F&& f) {
    f("username", username);
    f("firstname", firstname);
    f("lastname", lastname);
  }
};

}  // namespace

void EditUserHandler(const Deps& s, http::Context& ctx) {
  Information body;
  if (!BindOrLog(ctx, body, kLogBodyUnbound)) return;
  if (!NamesAnAccount(ctx, body.username)) return;
  if (auto too_long =
          store::FirstTooLong({{"firstname", body.firstname, store::kMaxPersonNameChars},
                               {"lastname", body.lastname, store::kMaxPersonNameChars}})) {
    return ctx.Error(400, *too_long);
  }
  store::Store store(s.stores);
  auto row = ReadOwnAccount(s, ctx, store, body.username, kLogReadAccountForNames);
  if (!row) return;
  // Only the two names are written (an empty one keeps the stored name), so
  // a change of the row's other members made meanwhile is kept.
  store::UserTable change;
  change.first_name = body.firstname;
  change.last_name = body.lastname;
  WriteOwnAccount(ctx, store, row->id, change, kNamesEdited);
}

}  // namespace api
