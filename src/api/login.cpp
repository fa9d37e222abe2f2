// POST /login: a fresh token for the right username and password.
#include "api/answers.hpp"
#include "api/handlers.hpp"
#include "api/register_form.hpp"
#include "auth/digest.hpp"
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
constexpr std::string_view kRefused = "the username or password is incorrect";

}  // namespace

void loginHandler(const Services& s, http::Context& ctx) {
  LoginBody body;
  if (!BindOrLog(ctx, body, "error binding JSON:")) return;
  if (body.username.size() < kMinLoginUsernameBytes || body.password.size() < kMinPasswordBytes) {
    ctx.Message(400, kRefused);
    return;
  }
  auto session = s.database.NewSession();
  store::Store store(session);
  auto user = store.ReadUserByUsername(body.username);
  if (!user) {
    if (user.error().Is(common::ErrorKind::kNotFound)) return ctx.Message(400, kRefused);
    // The account may well exist: saying "incorrect" would mislead.
    logging::Printf("failed to read user: {}", user.error().Text());
    return InternalError(ctx);
  }
  session.Release();
  if (!auth::DigestsEqual(auth::PasswordDigest(body.password), user->password)) {
    ctx.Message(401, "username or password are incorrect");
    return;
  }
  auto token = auth::CreateJWTToken(user->id, s.token_key);
  if (!token) {
    logging::Printf("failed to create token: {}", token.error().Text());
    return InternalError(ctx);
  }
  ctx.Text(200, *token);
}

}  // namespace api
