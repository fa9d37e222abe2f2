// The caller's own account: POST /user/info, POST /user/update and
// DELETE /user/delete. Each acts only on the account the token names.
#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/caller.hpp"
#include "api/handlers.hpp"
#include "api/new_password.hpp"
#include "api/register_form.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// The record an update is about to write, as one line for standard output:
// its members in order between braces, separated by blanks. The password
// member is always shown empty. Times are RFC 3339: the creation time in the
// process's local offset, the date of birth as midnight UTC of its day (the
// moment a form's date stands for), the unset deletion time as the zero
// moment followed by its validity flag.
std::string UpdateLine(const store::UserTable& row) {
  return fmt::format(kUpdateLineFormat, row.id, row.username, row.first_name, row.last_name, "",
                     static_cast<int>(row.gender), row.email, common::DateText(row.date_of_birth),
                     common::Rfc3339(row.created_time), common::Rfc3339(common::kZeroTime));
}

// The checks of an update's new username and password: a new one must be
// one that login accepts later on. The refusal, when there is one.
std::optional<std::string> UpdateRefusal(const RegisterForm& form) {
  if (!form.username.empty() && form.username.size() < kMinUsernameBytes) {
    return fmt::format(kFailedToValidateFormat, kUsernameTooShort);
  }
  if (!form.password.empty() && form.password.size() < kMinPasswordBytes) {
    return fmt::format(kFailedToValidateFormat, kPasswordTooShort);
  }
  return std::nullopt;
}

// The row an update writes, made from the form and the stored row, with a
// new password hashed; none when a refusal has been answered.
std::optional<store::UserTable> ChangeFromForm(const Deps& s, http::Context& ctx, RegisterForm form,
                                               const store::UserTable& stored) {
  // The date of birth is not changed here: the stored day is written back.
  form.date_of_birth = common::DateText(stored.date_of_birth);
  auto user = ConvertRegisterFormToUser(form, s.ids);
  if (!user) {
    logging::Printf(kLogConvertFormForUpdateFailed, user.error().Text());
    ctx.Status(400);
    return std::nullopt;
  }
  // No new password: the empty member leaves the stored password alone.
  if (!form.password.empty()) {
    auto hashed = NewPasswordOrRefuse(s, ctx, form.password);
    if (!hashed) return std::nullopt;
    user->password = std::move(*hashed);
  }
  return store::ConvertUserToUserTable(*user);
}

// Writes the change; a new username only if no other account has it.
void WriteUpdate(store::Store& store, http::Context& ctx, const std::string& id,
                 const store::UserTable& change, store::GenderWrite gender_write) {
  auto print = [&change] { logging::StdoutLine(UpdateLine(change)); };
  if (change.username.empty()) {
    print();
    if (auto updated = store.UpdateUser(id, change, gender_write); !updated) {
      logging::Printf(kLogUpdatingUserFailed, updated.error().Text());
      if (AnsweredAsDatabaseFailure(ctx, updated.error())) return;
      return ctx.Status(400);
    }
    return ctx.Message(200, kUserUpdated);
  }
  auto claim = store.UpdateUserIfNameFree(id, change, gender_write, print);
  switch (claim.outcome) {
    case store::NameClaim::kWritten:
      return ctx.Message(200, kUserUpdated);
    case store::NameClaim::kTaken:
      return ctx.Text(400, kRepeatedUsername);
    case store::NameClaim::kTestFailed:
      logging::Printf(kLogUpdatingUserFailed, claim.error->Text());
      return InternalError(ctx);
    case store::NameClaim::kWriteFailed:
      logging::Printf(kLogUpdatingUserFailed, claim.error->Text());
      if (AnsweredAsDatabaseFailure(ctx, *claim.error)) return;
      return ctx.Status(400);
  }
}

}  // namespace

void ReadUserHandler(const Deps& s, http::Context& ctx) {
  auto id = Caller(s, ctx, {kLogTokenNotValidated, IfTokenFails::Then::kNoAnswer});
  if (!id) return;
  logging::Print(*id);
  // Usually the row the guard has just read for this request: reading it
  // again would only cost a second round trip to the database.
  store::Store store(s.stores);
  auto row = CallerAccount(ctx, store, *id);
  if (!row) {
    logging::Printf(kLogReadUserFailed, row.error().Text());
    return InternalError(ctx);
  }
  // The password column is not read, so both password members stay empty.
  ctx.Json(200, RegisterFormJson(ConvertUserTableToRegisterForm(*row)));
}

void UpdateUserHandler(const Deps& s, http::Context& ctx) {
  auto id = Caller(s, ctx,
                   {kLogTokenValidatingUser, IfTokenFails::Then::kText400, kValidatingUserFailed});
  if (!id) return;
  RegisterForm form;
  if (!BindOrLog(ctx, form, kLogBodyUnbound)) return;
  if (auto too_long = FormTooLong(form, false)) return ctx.Error(400, *too_long);
  store::Store store(s.stores);
  auto stored = store.ReadUser(*id);
  if (!stored) {
    logging::Printf(kLogReadingUserFailed, stored.error().Text());
    if (AnsweredAsDatabaseFailure(ctx, stored.error())) return;
    return ctx.Text(400, kReadingUserFailed);
  }
  if (auto refused = UpdateRefusal(form)) return ctx.Error(400, *refused);
  auto change = ChangeFromForm(s, ctx, form, *stored);
  if (!change) return;
  // The conversion maps unknown words to Male too; only an explicit "male"
  // may overwrite the stored gender with Male's 0.
  WriteUpdate(store, ctx, *id, *change,
              NamesMale(form.gender) ? store::GenderWrite::kAlways : store::GenderWrite::kIfSet);
}

void DeleteUserHandler(const Deps& s, http::Context& ctx) {
  auto id = Caller(s, ctx, {kLogTokenValidating, IfTokenFails::Then::kEmpty400});
  if (!id) return;
  store::Store store(s.stores);
  if (auto deleted = store.DeleteUser(*id); !deleted) {
    logging::Printf(kLogDeleteUserFailed, deleted.error().Text());
    // The account's own messages still name it: the client can delete
    // those and try again, so this is a conflict, not a fault. (Contact
    // links and memberships of chats without its messages go with it.)
    if (deleted.error().Is(common::ErrorKind::kForeignKey)) {
      ctx.Message(409, kUserStillReferenced);
      return;
    }
    return InternalError(ctx);
  }
  ctx.Message(200, kUserDeleted);
}

}  // namespace api
