// The caller's own account: POST /user/info, POST /user/update and
// DELETE /user/delete. Each acts only on the account the token names.
#include <fmt/format.h>

#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/register_form.hpp"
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
  return fmt::format("{{{} {} {} {} {} {} {} {}T00:00:00Z {} {{{} false}}}}", row.id, row.username,
                     row.first_name, row.last_name, "", static_cast<int>(row.gender), row.email,
                     common::DateText(row.date_of_birth), common::Rfc3339(row.created_time),
                     common::Rfc3339(common::kZeroTime));
}

// The 409 of an account that other rows still name; the database's own
// words stay in the log.
constexpr std::string_view kStillReferenced =
    "failed to delete user: contacts, chat memberships or messages still refer to the account";

enum class UpdateOutcome { kUpdated, kRepeated, kCheckFailed, kUpdateFailed };

}  // namespace

void ReadUserHandler(const Services& s, http::Context& ctx) {
  auto id = s.CurrentUser(ctx);
  if (!id) {
    // Only a token that expired since the guard checked it gets here.
    logging::Printf("failed to validate token: {}", id.error().Text());
    return;
  }
  logging::Print(*id);
  // The guard has just read this very row for this request; reading it again
  // would only cost a second round trip to the database.
  const GuardedUser* guarded = ctx.Local<GuardedUser>();
  if (guarded != nullptr && guarded->id == *id) {
    return ctx.Json(200, RegisterFormJson(convertUserTableToRegisterForm(guarded->row)));
  }
  auto session = s.database.NewSession();
  store::Store store(session);
  auto row = store.ReadUser(*id);
  if (!row) {
    logging::Printf("failed to read user: {}", row.error().Text());
    return InternalError(ctx);
  }
  // The password column is not read, so both password members stay empty.
  ctx.Json(200, RegisterFormJson(convertUserTableToRegisterForm(*row)));
}

void UpdateUserHandler(const Services& s, http::Context& ctx) {
  auto id = s.CurrentUser(ctx);
  if (!id) {
    logging::Printf("error validating user: {}", id.error().Text());
    ctx.Text(400, "error validating user");
    return;
  }
  RegisterForm form;
  if (!BindOrLog(ctx, form, "error binding JSON:")) return;
  if (auto too_long = FormTooLong(form, false)) {
    ctx.Error(400, *too_long);
    return;
  }
  auto session = s.database.NewSession();
  store::Store store(session);
  auto stored = store.ReadUser(*id);
  if (!stored) {
    logging::Printf("error reading user:{}", stored.error().Text());
    ctx.Text(400, "error reading user");
    return;
  }
  const RegisterForm stored_form = convertUserTableToRegisterForm(*stored);
  // A new username or password must be one that login accepts later on.
  if (!form.username.empty() && form.username.size() < kMinUsernameBytes) {
    ctx.Error(400, fmt::format("failed to validate: {}", kUsernameTooShort));
    return;
  }
  if (!form.password.empty() && form.password.size() < kMinPasswordBytes) {
    ctx.Error(400, fmt::format("failed to validate: {}", kPasswordTooShort));
    return;
  }
  // The date of birth is not changed here: the stored day is written back.
  form.date_of_birth = stored_form.date_of_birth;
  auto user = convertRegisterFormToUser(form, s.ids);
  if (!user) {
    logging::Printf("error converting registerForm to user:{}", user.error().Text());
    ctx.Status(400);
    return;
  }
  // No new password: the empty member leaves the stored password alone.
  if (!form.password.empty()) {
    // No connection is held while the hash waits for its thread.
    session.Release();
    auto hashed = s.NewPasswordOrRefuse(ctx, form.password);
    if (!hashed) return;
    user->password = std::move(*hashed);
  }
  const store::UserTable change = store::ConvertUserToUserTable(*user);
  // The conversion maps unknown words to Male too; only an explicit "male"
  // may overwrite the stored gender with Male's 0.
  const store::GenderWrite gender_write =
      NamesMale(form.gender) ? store::GenderWrite::kAlways : store::GenderWrite::kIfSet;

  auto write = [&]() -> common::Status {
    logging::StdoutLine(UpdateLine(change));
    return store.UpdateUser(*id, change, gender_write);
  };

  if (form.username.empty()) {
    if (auto updated = write(); !updated) {
      logging::Printf("error updating user:{}", updated.error().Text());
      ctx.Status(400);
      return;
    }
    ctx.Message(200, "user updated successfully");
    return;
  }

  // A new username is tested and written under the lock registration takes,
  // so no other account can take the same name in between.
  UpdateOutcome outcome = UpdateOutcome::kUpdated;
  auto locked =
      store.WithUsernameLock(form.username, kUsernameLockSeconds, [&]() -> common::Status {
        auto taken = store.IsUsernameTakenByOther(form.username, *id);
        if (!taken) {
          outcome = UpdateOutcome::kCheckFailed;
          return std::unexpected(taken.error());
        }
        if (*taken) {
          outcome = UpdateOutcome::kRepeated;
          return {};
        }
        if (auto updated = write(); !updated) {
          outcome = UpdateOutcome::kUpdateFailed;
          return updated;
        }
        return {};
      });
  if (!locked && outcome == UpdateOutcome::kUpdated) outcome = UpdateOutcome::kCheckFailed;

  switch (outcome) {
    case UpdateOutcome::kUpdated:
      ctx.Message(200, "user updated successfully");
      return;
    case UpdateOutcome::kRepeated:
      ctx.Text(400, "repeated username");
      return;
    case UpdateOutcome::kCheckFailed:
      logging::Printf("error updating user:{}", locked.error().Text());
      return InternalError(ctx);
    case UpdateOutcome::kUpdateFailed:
      logging::Printf("error updating user:{}", locked.error().Text());
      ctx.Status(400);
      return;
  }
}

void DeleteUserHandler(const Services& s, http::Context& ctx) {
  auto id = s.CallerOrRefuse(ctx, "error validating token: ");
  if (!id) return;
  auto session = s.database.NewSession();
  store::Store store(session);
  if (auto deleted = store.DeleteUser(*id); !deleted) {
    logging::Printf("failed to delete user:{}", deleted.error().Text());
    // Contacts, memberships or messages still name the account: the client
    // can remove those and try again, so this is a conflict, not a fault.
    if (deleted.error().Is(common::ErrorKind::kForeignKey)) {
      ctx.Message(409, std::string(kStillReferenced));
      return;
    }
    return InternalError(ctx);
  }
  ctx.Message(200, "user deleted successfully");
}

}  // namespace api
