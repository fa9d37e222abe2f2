// No log line, trace entry or answer carries a password, a stored password
// or the token key, even when statements holding them fail.
#include <gtest/gtest.h>

#include "auth/digest.hpp"
#include "support/faults.hpp"
#include "support/fixture.hpp"

namespace e2e {
namespace {

class SecretsTest : public ServerTest {};

TEST_F(SecretsTest, NoSecretReachesTheOutputOrTheAnswers) {
  const std::string first = "first-Secret-1", second = "second-Secret-2";
  std::string answers;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& auth = "") {
    Response r = Call(method, target, body, auth);
    answers += r.body + "\n";
    return r;
  };
  Response reg = call("POST", "/register", RegisterBody("keeper", first));
  ASSERT_EQ(reg.status, 200);
  std::string token = Unquote(reg.body);
  call("POST", "/login", R"({"username":"keeper","password":")" + first + "\"}");
  call("POST", "/login", R"({"username":"keeper","password":"wrong-password"})");
  call("POST", "/change_password",
       R"({"username":"keeper","password":")" + second + R"(","confirm_password":")" + second +
           "\"}",
       token);
  call("POST", "/user/update", R"({"password":")" + first + "\"}", token);
  call("POST", "/user/info", "", token);
  // A registration the database refuses (an over-long e-mail is refused
  // before the database now, so a trigger refuses it) prints the failed
  // insert, with every value in place but the digest.
  Response refused;
  {
    ScopedSql refuse(Db(), RefuseTrigger("user_tables", "INSERT", "NEW.username = 'refused'"),
                     kDropRefuseTrigger);
    refused = call("POST", "/register", RegisterBody("refused", second));
  }
  EXPECT_EQ(refused.status, 500);
  ASSERT_TRUE(Server().WaitForOut("refused by test")) << Server().Out();
  EXPECT_NE(Server().Out().find("'***'"), std::string::npos);

  std::string everything = Server().Out() + Server().Err() + answers;
  for (const std::string& secret : {first, second, auth::PasswordDigest(first),
                                    auth::PasswordDigest(second), std::string(kTestTokenKey)}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  // Nor the stored Argon2id strings, which the trace also shows as ***.
  EXPECT_EQ(everything.find("$argon2id$"), std::string::npos);
}

}  // namespace
}  // namespace e2e
