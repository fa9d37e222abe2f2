/*
 * Checks registration forms and converts between form, user record and JSON. Validation has to
 * come before the conversion to a user, which takes the gender word as it comes and fails only on
 * the birth date. The password is not carried over there: the caller adds it once it is hashed.
 */
#include "api/register_form.hpp"

#include <fmt/format.h>

#include "api/answers.hpp"
#include "json/writer.hpp"
#include "store/limits.hpp"
#include "text/ascii.hpp"

namespace api {
namespace {

// Must accept no word that AssignGender does not map, since that function turns the rest into Male
// without an error.
bool IsKnownGender(std::string_view text) {
  return text::EqualsIgnoringAsciiCase(text, kGenderWordMale) ||
         text::EqualsIgnoringAsciiCase(text, kGenderWordFemale) ||
         text::EqualsIgnoringAsciiCase(text, kGenderWordNonBinary);
}

// Plain ranges do not depend on the locale and hold for negative char values, so bytes outside
// ASCII are refused.
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsLocalPartChar(char c) {
  return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '%' || c == '+' ||
         c == '-';
}
bool IsDomainChar(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '-'; }

}  // namespace

// Without the email an empty text takes its place, which cannot be too long.
std::optional<std::string> FormTooLong(const RegisterForm& form, bool with_email) {
  return store::FirstTooLong({
      {"username", form.username, store::kMaxUsernameChars},
      {"first_name", form.first_name, store::kMaxPersonNameChars},
      {"last_name", form.last_name, store::kMaxPersonNameChars},
      {"email", with_email ? std::string_view(form.email) : std::string_view(),
       store::kMaxEmailBytes, true},
  });
}

// Stops at the first broken rule, so the order decides which message a form with several mistakes
// gets. Sizes are in bytes: a non-ASCII letter in UTF-8 counts as two or more. The birth date is
// tested only for being there; whether it is a real day shows in the conversion.
common::Status ValidateUser(const RegisterForm& form) {
  if (form.username.size() < kMinUsernameBytes) return common::Fail(std::string(kUsernameTooShort));
  if (form.first_name.size() < kMinNameBytes) {
    return common::Fail(std::string(kFirstNameTooShort));
  }
  if (form.last_name.size() < kMinNameBytes) {
    return common::Fail(std::string(kLastNameTooShort));
  }
  if (form.gender.empty()) return common::Fail(std::string(kGenderMissing));
  if (!IsKnownGender(form.gender)) return common::Fail(std::string(kGenderUnknown));
  if (form.date_of_birth.empty()) return common::Fail(std::string(kDateOfBirthMissing));
  if (form.password.size() < kMinPasswordBytes) return common::Fail(std::string(kPasswordTooShort));
  if (form.password != form.confirm_password) return common::Fail(std::string(kPasswordMismatch));
  if (!IsValidEmail(form.email)) return common::Fail(std::string(kEmailInvalid));
  return {};
}

// Written out by hand rather than with a regular-expression engine: the rule
// is simple, and a backtracking engine's recursion grows with the input,
// which a long request body must not be able to exploit.
bool IsValidEmail(std::string_view text) {
  std::size_t at = text.find('@');
  // An empty domain gets past this line and the loops, and is refused below for having no dot.
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  for (char c : local) {
    if (!IsLocalPartChar(c)) return false;
  }
  for (char c : domain) {
    if (!IsDomainChar(c)) return false;  // also refuses a second "@"
  }
  // The top-level part holds letters only, so it starts after the last dot;
  // before that dot at least one domain character must remain.
  std::size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2) return false;
  for (char c : top) {
    if (!IsAsciiLetter(c)) return false;
  }
  return true;
}

// The fallback makes unknown and empty words Male, so the word has to be checked beforehand where
// that matters.
store::Gender AssignGender(std::string_view text) {
  if (text::EqualsIgnoringAsciiCase(text, kGenderWordFemale)) return store::Female;
  if (text::EqualsIgnoringAsciiCase(text, kGenderWordNonBinary)) return store::NonBinary;
  return store::Male;
}

// Tells a word that really says male from one that AssignGender merely falls back on.
bool NamesMale(std::string_view text) {
  return text::EqualsIgnoringAsciiCase(text, kGenderWordMale);
}

common::Result<common::Date> ParseDateOfBirth(std::string_view text) {
  auto date = common::ParseDate(text);
  if (!date) {
    return common::Fail(common::Error::Wrap(kDateParseFailed,
                                            common::Error(fmt::format(kDateNotADayFormat, text))));
  }
  return *date;
}

common::Result<store::User> ConvertRegisterFormToUser(const RegisterForm& form,
                                                      auth::IdGenerator& ids) {
  auto date = ParseDateOfBirth(form.date_of_birth);
  // Returning here, before an identifier is drawn, means a bad date uses none up.
  if (!date) return std::unexpected(date.error());
  store::User user;
  user.id = ids.Next();
  user.username = form.username;
  user.first_name = form.first_name;
  user.last_name = form.last_name;
  user.gender = AssignGender(form.gender);
  user.email = form.email;
  user.date_of_birth = *date;
  user.created_time = common::Now();
  return user;
}

RegisterForm ConvertUserTableToRegisterForm(const store::UserTable& row) {
  RegisterForm form;
  form.username = row.username;
  form.first_name = row.first_name;
  form.last_name = row.last_name;
  // Both password members get the row's stored value, so they match each other but are not what
  // the user typed.
  form.password = row.password;
  form.confirm_password = row.password;
  form.gender = ConvertGenderToString(row.gender);
  form.date_of_birth = common::DateText(row.date_of_birth);
  form.email = row.email;
  return form;
}

std::string RegisterFormJson(RegisterForm form) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Keys and their order come from the form's own Fields, so a text member added there appears
  // here without a change.
  form.Fields([&w](std::string_view key, const std::string& value) { w.Member(key, value); });
  w.EndObject();
  return out;
}

}  // namespace api
