// POST /login: a fresh token for the right username and password.
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/new_password.hpp"
#include "api/register_form.hpp"
#include "api/texts.hpp"
#include "store/store.hpp"

namespace api {
namespace {

struct LoginBody {
  static constexpr std::string_view kName = "loginBody";

  std::string username;
  std::string password;

  template <class F>
  void Fields(F&& f) {
    f("username", username);
    f("password", password);
  }
};

// Too-short input and an unknown username get the same answer, so the answer
// does not tell which usernames exist.
constexpr std::size_t kMinLoginUsernameBytes = 3;

// A login turned away (no hashing place free, or too many failures from
// its address) is answered only after this pause. A client that asks again
// at once, not waiting as Retry-After says, then costs a timer rather than
// the cores that other requests need: 64 connections flooding logins get
// at most 256 answers a second.
constexpr std::chrono::milliseconds kRefusedLoginPause{250};

// True, with the answer's pause set, when the login was turned away.
bool TurnedAway(http::Context& ctx, bool refused) {
  if (refused) ctx.PauseAnswer(kRefusedLoginPause);
  return refused;
}

// A login of an account that has failed from many addresses waits a while
// before its password is checked. The wait holds a worker of the slow lane
// (never the I/O thread) but no hashing place: the ticket is given back for
// the wait and taken again after it. False when no ticket was to be had.
bool WaitOutDelay(const Deps& s, http::Context& ctx, std::optional<auth::HashQueue::Ticket>& ticket,
                  std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return true;
  ticket.reset();
  std::this_thread::sleep_for(delay);
  auto again = HashTicketOrBusy(s, ctx);
  if (TurnedAway(ctx, !again)) return false;
  ticket.emplace(std::move(*again));
  return true;
}

// The account's answer once its row has been read: 429 while this address
// has failed it too often, otherwise the password checked (after the
// account's delay) and the token or 401.
void CheckAndAnswer(const Deps& s, http::Context& ctx, store::Store& store,
                    std::optional<auth::HashQueue::Ticket>& ticket, const store::UserTable& user,
                    const LoginBody& body) {
  auth::LoginThrottle& throttle = s.login_throttle;
  const std::string_view address = auth::HostOf(ctx.ClientAddress());
  const auto now = auth::LoginThrottle::Clock::now();
  if (TurnedAway(ctx, RefusedForNow(ctx, throttle.AccountWait(user.id, address, now)))) return;
  if (!WaitOutDelay(s, ctx, ticket, throttle.AccountDelay(user.id, now))) return;
  const auto check = s.hashing.Run(*ticket, [&] {
    return auth::CheckPassword(body.password, user.password, s.password_params);
  });
  ticket.reset();
  if (!check.matches) {
    throttle.RecordFailure(user.id, address, auth::LoginThrottle::Clock::now());
    ctx.Message(401, kLoginWrongPassword);
    return;
  }
  throttle.RecordSuccess(user.id, address);
  if (check.replacement) {
    // An old digest or weaker string becomes one of today's parameters. A
    // failed write only leaves the old value for the next login: the
    // statement trace shows it, and the login itself has succeeded.
    (void)store.ReplacePassword(user.id, user.password, *check.replacement);
  }
  auto token = auth::CreateJWTToken(user.id, s.token_key);
  if (!token) {
    logging::Printf(kLogCreateTokenFailedFormat, token.error().Text());
    return InternalError(ctx);
  }
  ctx.Text(200, *token);
}

}  // namespace

void LoginHandler(const Deps& s, http::Context& ctx) {
  LoginBody body;
  if (!BindOrLog(ctx, body, kLogBodyUnbound)) return;
  auth::LoginThrottle& throttle = s.login_throttle;
  const auto now = auth::LoginThrottle::Clock::now();
  const std::string_view address = auth::HostOf(ctx.ClientAddress());
  if (TurnedAway(ctx, RefusedForNow(ctx, throttle.AddressWait(address, now)))) return;
  if (body.username.size() < kMinLoginUsernameBytes || body.password.size() < kMinPasswordBytes) {
    throttle.RecordFailure({}, address, now);
    ctx.Message(400, kLoginRefused);
    return;
  }
  // The place in the hashing queue is taken before the database is asked,
  // so logins turned away for load cost the database nothing.
  auto ticket = HashTicketOrBusy(s, ctx);
  if (TurnedAway(ctx, !ticket)) return;
  store::Store store(s.stores);
  auto user = store.ReadUserByUsername(body.username);
  if (!user) {
    if (user.error().Is(common::ErrorKind::kNotFound)) {
      throttle.RecordFailure({}, address, now);
      return ctx.Message(400, kLoginRefused);
    }
    // The account may well exist: saying "incorrect" would mislead.
    logging::Printf(kLogReadUserFailed, user.error().Text());
    return InternalError(ctx);
  }
  CheckAndAnswer(s, ctx, store, ticket, *user, body);
}

}  // namespace api
