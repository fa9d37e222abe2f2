// POST /register: a new account and its first token.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/register_form.hpp"
#include "store/store.hpp"

namespace api {
namespace {

enum class Outcome { kStored, kRepeated, kCheckFailed, kTokenFailed, kStoreFailed };

}  // namespace

void RegisterHandler(const Services& s, http::Context& ctx) {
  RegisterForm form;
  if (!BindOrLog(ctx, form, "failed to bind json")) return;
  if (auto valid = validateUser(form); !valid) {
    ctx.Error(400, "failed to validate: " + valid.error().Text());
    return;
  }
  if (auto too_long = FormTooLong(form, true)) {
    ctx.Error(400, *too_long);
    return;
  }
  auto user = convertRegisterFormToUser(form, s.ids);
  if (!user) {
    // The only way the conversion fails is a birth date that is not a real
    // day; that is the client's mistake, so it is answered like the others.
    logging::Print("failed to convert register form to user");
    ctx.Error(400, "failed to validate: invalid date of birth");
    return;
  }
  const std::string id = auth::IdText(user->id);
  {
    // Hashed before any database work, so no connection or lock is held
    // while the hash waits for its thread.
    auto hashed = s.NewPasswordOrRefuse(ctx, form.password);
    if (!hashed) return;
    user->password = std::move(*hashed);
  }

  auto session = s.database.NewSession();
  store::Store store(session);
  Outcome outcome = Outcome::kStored;
  std::string token;
  // The username test and the insert run under one lock, so two
  // registrations of one name at the same moment cannot both pass the test.
  auto locked =
      store.WithUsernameLock(user->username, kUsernameLockSeconds, [&]() -> common::Status {
        auto repeated = CheckRepeatedUser(store, user->username);
        if (!repeated) {
          outcome = Outcome::kCheckFailed;
          return std::unexpected(repeated.error());
        }
        if (*repeated) {
          outcome = Outcome::kRepeated;
          return {};
        }
        auto signed_token = auth::CreateJWTToken(id, s.token_key);
        if (!signed_token) {
          outcome = Outcome::kTokenFailed;
          return std::unexpected(signed_token.error());
        }
        token = std::move(*signed_token);
        if (auto created = store.CreateUser(*user); !created) {
          outcome = Outcome::kStoreFailed;
          return created;
        }
        return {};
      });
  // The lock itself was not granted: the test could not be made.
  if (!locked && outcome == Outcome::kStored) outcome = Outcome::kCheckFailed;

  switch (outcome) {
    case Outcome::kStored:
      ctx.Text(200, token);
      return;
    case Outcome::kRepeated:
      logging::Print("repeated userName");
      ctx.Text(400, "repeated username");
      return;
    case Outcome::kCheckFailed:
      logging::Printf("failed to check for repeated user: {}", locked.error().Text());
      return InternalError(ctx);
    case Outcome::kTokenFailed:
      logging::Print("failed to create token");
      return InternalError(ctx);
    case Outcome::kStoreFailed:
      logging::Printf("failed to store new user: {}", locked.error().Text());
      return InternalError(ctx);
  }
}

}  // namespace api
