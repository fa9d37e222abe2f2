/*
 * Builds errors as a chain from the outermost to the innermost, which the queries walk along the
 * inner pointers to find a kind, a server code or the text of a database error.
 */
#include "common/error.hpp"

namespace common {

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  Error e(std::string(prefix) + inner.text_);
  e.inner_ = std::make_shared<const Error>(inner);
  return e;
}

Error Error::Copy(std::string_view prefix, const Error& inner) {
  return Error(std::string(prefix) + inner.text_);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    // Wrap leaves the outer kind at kOther, so a wrapped error answers true for kOther whatever
    // lies inside.
    if (e->kind_ == kind) return true;
  }
  return false;
}

int Error::ServerCode() const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    if (e->server_code_ != 0) return e->server_code_;
  }
  return 0;
}

std::string Error::TextWithDatabaseCauseAs(std::string_view words) const {
  const Error* cause = nullptr;
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    // There is no early exit, so the last match, the innermost, wins.
    if (e->server_code_ != 0 || e->kind_ == ErrorKind::kConnection) cause = e;
  }
  if (cause == nullptr) return text_;
  std::string_view tail = cause->text_;
  std::string_view all = text_;
  // A wrapping error's text ends with the text it wraps.
  if (tail.size() > all.size() || all.substr(all.size() - tail.size()) != tail) {
    return std::string(words);
  }
  // With the cause "timeout" and the words "busy", "save: timeout" becomes "save: busy".
  return std::string(all.substr(0, all.size() - tail.size())) + std::string(words);
}

Error NotFoundError() { return Error("record not found", ErrorKind::kNotFound); }

}  // namespace common
