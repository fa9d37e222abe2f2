// The account as clients send and receive it, and the rules and conversions
// around it that registration, the profile endpoints and login share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/texts.hpp"
#include "auth/identifier.hpp"
#include "common/error.hpp"
#include "common/time.hpp"
#include "store/records.hpp"

namespace api {

// The request of /register and /user/update, and the answer of /user/info.
// Every member is text; the JSON keys below are in answer order.
struct RegisterForm {
  static constexpr std::string_view kName = "RegisterForm";

  std::string username;
  std::string first_name;
  std::string last_name;
  std::string password;
  std::string confirm_password;
  std::string gender;
  std::string date_of_birth;  // "YYYY-MM-DD"
  std::string email;

  template <class F>
  void Fields(F&& f) {
    f("username", username);
    f("first_name", first_name);
    f("last_name", last_name);
    f("password", password);
    f("confirm_password", confirm_password);
    f("gender", gender);
    f("date_of_birth", date_of_birth);
    f("email", email);
  }
};

// Shortest accepted lengths, in bytes of the UTF-8 text.
inline constexpr std::size_t kMinUsernameBytes = 4;
inline constexpr std::size_t kMinNameBytes = 3;
inline constexpr std::size_t kMinPasswordBytes = 8;

// The refusal ("failed to validate: <field> is too long") for the first of
// the username, names and e-mail of `form` over its stored length limit. The
// e-mail counts only when `with_email` (the update never writes it).
std::optional<std::string> FormTooLong(const RegisterForm& form, bool with_email);

// Checks a registration form, stopping at the first rule it breaks; the
// error's text is that rule's message. The date of birth is only checked for
// presence here; its form is checked when the form is converted.
common::Status ValidateUser(const RegisterForm& form);

// True when the whole text is an e-mail address: one or more of the ASCII
// letters, digits and "._%+-", an "@", then a domain of ASCII letters, digits,
// dots and hyphens that ends in a dot and at least two ASCII letters. Nothing
// may follow, not even a line break.
bool IsValidEmail(std::string_view text);

// "male", "female" and "non binary" in any ASCII letter case; anything else
// gives Male (validation lets nothing else through registration).
store::Gender AssignGender(std::string_view text);
// True when `text` names Male explicitly ("male" in any ASCII letter case),
// as opposed to falling back to it.
bool NamesMale(std::string_view text);

// Strict "YYYY-MM-DD" of a day that exists; the error reads
// "failed to parse date <reason>".
common::Result<common::Date> ParseDateOfBirth(std::string_view text);

// The account a form describes: a fresh identifier from `ids`, the gender
// from its word, the birth day and the current time. The password member
// stays empty: its stored form is made on a hashing thread by the caller.
// Fails only when the date of birth cannot be read.
common::Result<store::User> ConvertRegisterFormToUser(const RegisterForm& form,
                                                      auth::IdGenerator& ids);

// A stored row as a form: the gender as "Male", "Female" or "NonBinary", the
// birth day as "YYYY-MM-DD", the password member in both password slots.
RegisterForm ConvertUserTableToRegisterForm(const store::UserTable& row);

// The form as a JSON object with its eight members in order.
std::string RegisterFormJson(RegisterForm form);

}  // namespace api
