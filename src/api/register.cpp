// POST /register: a new account and its first token.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/new_password.hpp"
#include "api/register_form.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {

void RegisterHandler(const Deps& s, http::Context& ctx) {
  RegisterForm form;
  if (!BindOrLog(ctx, form, kLogRegisterBodyUnbound)) return;
  if (auto valid = ValidateUser(form); !valid) {
    ctx.Error(400, std::string(kFailedToValidate) + valid.error().Text());
    return;
  }
  if (auto too_long = FormTooLong(form, true)) {
    ctx.Error(400, *too_long);
    return;
  }
  auto user = ConvertRegisterFormToUser(form, s.ids);
  if (!user) {
    // The only way the conversion fails is a birth date that is not a real
    // day; that is the client's mistake, so it is answered like the others.
    logging::Print(kLogConvertFormFailed);
    ctx.Error(400, kInvalidDateOfBirth);
    return;
  }
  auto token = auth::CreateJWTToken(auth::IdText(user->id), s.token_key);
  if (!token) {
    logging::Print(kLogCreateTokenFailed);
    return InternalError(ctx);
  }
  // Hashed before any database work, so no connection or lock is held
  // while the hash waits for its thread.
  auto hashed = NewPasswordOrRefuse(s, ctx, form.password);
  if (!hashed) return;
  user->password = std::move(*hashed);

  store::Store store(s.stores);
  auto claim = store.CreateUserIfNameFree(*user);
  switch (claim.outcome) {
    case store::NameClaim::kWritten:
      ctx.Text(200, *token);
      return;
    case store::NameClaim::kTaken:
      logging::Print(kLogRepeatedUsername);
      ctx.Text(400, kRepeatedUsername);
      return;
    case store::NameClaim::kTestFailed:
      logging::Printf(kLogRepeatedUserTestFailed, claim.error->Text());
      return InternalError(ctx);
    case store::NameClaim::kWriteFailed:
      logging::Printf(kLogStoreNewUserFailed, claim.error->Text());
      return InternalError(ctx);
  }
}

}  // namespace api
