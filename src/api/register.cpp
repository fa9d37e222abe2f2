// POST /register: a new account and its first token.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/new_password.hpp"
#include "api/register_form.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {
namespace {

// The answers to a name that is taken, and to a test of it that failed,
// the same whether the early test or the claim at the write found it.
void AnswerTaken(http::Context& ctx) {
  logging::Print(kLogRepeatedUsername);
  ctx.Text(400, kRepeatedUsername);
}

void AnswerTestFailed(http::Context& ctx, const common::Error& error) {
  logging::Printf(kLogRepeatedUserTestFailed, error.Text());
  InternalError(ctx);
}

// Answers a taken username, or a failed test, before anything is hashed:
// a registration of a name that exists costs one read. True when answered.
// The test is made again under the username's lock when the row is written.
bool RefusedAsTaken(store::Store& store, http::Context& ctx, const std::string& username) {
  auto taken = store.IsUsernameTaken(username);
  if (!taken) {
    AnswerTestFailed(ctx, taken.error());
    return true;
  }
  if (*taken) AnswerTaken(ctx);
  return *taken;
}

void AnswerClaim(http::Context& ctx, const store::NameClaim& claim, const std::string& token) {
  switch (claim.outcome) {
    case store::NameClaim::kWritten:
      ctx.Text(200, token);
      return;
    case store::NameClaim::kTaken:
      return AnswerTaken(ctx);
    case store::NameClaim::kTestFailed:
      return AnswerTestFailed(ctx, *claim.error);
    case store::NameClaim::kWriteFailed:
      logging::Printf(kLogStoreNewUserFailed, claim.error->Text());
      return InternalError(ctx);
  }
}

}  // namespace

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
  // A place in the hashing queue is taken before the database is asked, so
  // registrations turned away for load cost the database nothing;
  // registrations take only shared places, so logins always find some. The
  // hash itself runs only once the name is known to be free, and before the
  // username's lock is taken, so no lock is held while it waits.
  auto ticket = HashTicketOrBusy(s, ctx, HashPlace::kShared);
  if (!ticket) return;
  store::Store store(s.stores);
  if (RefusedAsTaken(store, ctx, user->username)) return;
  const auto now = auth::RegistrationLimit::Clock::now();
  if (RefusedForNow(ctx, s.registrations.TryCount(auth::HostOf(ctx.ClientAddress()), now))) return;
  auto hashed = HashPassword(s, *ticket, form.password);
  if (!hashed) {
    logging::Print(hashed.error().Text());
    return InternalError(ctx);
  }
  user->password = std::move(*hashed);
  AnswerClaim(ctx, store.CreateUserIfNameFree(*user), *token);
}

}  // namespace api
