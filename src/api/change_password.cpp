// POST /change_password: a new password for the caller's own account.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/new_password.hpp"
#include "api/own_account.hpp"
#include "api/register_form.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {
namespace {

struct UserData {
  static constexpr std::string_view kName = "UserData";

  std::string username;
  std::string password;
  std::string confirm_password;

  template <class F>
  void Fields(F&& f) {
    f("username", username);
    f("password", password);
    f("confirm_password", confirm_password);
  }
};

}  // namespace

void ChangePasswordHandler(const Deps& s, http::Context& ctx) {
  UserData body;
  if (!BindOrLog(ctx, body, kLogBodyUnbound)) return;
  if (!NamesAnAccount(ctx, body.username)) return;
  if (body.password != body.confirm_password) {
    ctx.Error(400, kPasswordMismatch);
    return;
  }
  // A password shorter than login accepts would lock the account out. Both
  // passwords empty still means "change nothing".
  if (!body.password.empty() && body.password.size() < kMinPasswordBytes) {
    ctx.Error(400, kPasswordTooShort);
    return;
  }
  store::Store store(s.stores);
  auto row = ReadOwnAccount(s, ctx, store, body.username, kLogReadAccountForPassword);
  if (!row) return;
  // Only the password is written, so a change of the row's other members
  // made meanwhile by another request is kept. An empty password writes
  // nothing.
  store::UserTable change;
  if (!body.password.empty()) {
    auto hashed = NewPasswordOrRefuse(s, ctx, body.password);
    if (!hashed) return;
    change.password = std::move(*hashed);
  }
  WriteOwnAccount(ctx, store, row->id, change, kPasswordChanged);
}

}  // namespace api
