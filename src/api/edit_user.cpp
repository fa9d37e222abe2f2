// POST /user/edit: new first and last names for the caller's own account.
#include "api/handlers.hpp"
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

constexpr std::size_t kMinNamedUsernameBytes = 3;
constexpr std::string_view kWrongUsername = "the username is incorrect";

}  // namespace

void editUser(const Services& s, http::Context& ctx) {
  Information body;
  if (auto bound = ctx.Bind(body); !bound) {
    logging::Printf("error binding JSON:{}", bound.error().Text());
    ctx.Status(400);
    return;
  }
  if (body.username.size() < kMinNamedUsernameBytes) {
    ctx.Error(400, kWrongUsername);
    return;
  }
  auto session = s.database.NewSession();
  store::Store store(session);
  auto row = store.ReadUserByUsername(body.username);
  if (!row) {
    logging::Printf("error getting username from database:{}", row.error().Text());
    ctx.Status(400);
    return;
  }
  auto caller = s.CurrentUser(ctx);
  if (!caller) {
    logging::Printf("error validating token: {}", caller.error().Text());
    ctx.Status(400);
    return;
  }
  if (row->id != *caller) {
    ctx.Error(400, kWrongUsername);
    return;
  }
  // Only the two names are written (an empty one keeps the stored name), so
  // a change of the row's other members made meanwhile is kept.
  store::UserTable change;
  change.first_name = body.firstname;
  change.last_name = body.lastname;
  if (auto updated = store.UpdateUser(row->id, change); !updated) {
    logging::Printf("error updating user:{}", updated.error().Text());
    ctx.Status(400);
    return;
  }
  ctx.Message(200, "firstname and lastname edited successfully");
}

}  // namespace api
