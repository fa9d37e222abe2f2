// Failures as values.
//
// An Error carries its full text and, when it wraps another error, that inner
// error, so a caller can still ask "is this the not-found error?" after any
// number of wrapping layers. Copying only the text (the "%v" style) produces a
// fresh error that no longer answers such questions.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace common {

// Distinguishable conditions that callers test for through wrapping.
enum class ErrorKind {
  kOther,
  kNotFound,      // a first-row read found nothing ("record not found")
  kDuplicateKey,  // the server refused a duplicate primary or unique key
  kForeignKey,    // the server refused a row because of a foreign key
  kConnection,    // the connection to the database broke or could not be made
  // The database could not do the work now (a statement or lock wait ran
  // out of time, a deadlock, the server shutting down): the data is not at
  // fault, and the same request may well succeed later.
  kUnavailable,
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // Wraps `inner`: the text is `prefix` followed by the inner text, and the
  // inner error stays reachable through Is().
  static Error Wrap(std::string_view prefix, const Error& inner);

  // Copies only the inner error's text after `prefix`; the result is a new
  // error of kind kOther.
  static Error Copy(std::string_view prefix, const Error& inner);

  const std::string& Text() const { return text_; }
  ErrorKind Kind() const { return kind_; }

  // True if this error or any error it wraps is of `kind`.
  bool Is(ErrorKind kind) const;

  // The text with the words of the database error it wraps (the innermost
  // error that came from the database or its link) replaced by `words`; the
  // text itself when it wraps none. Keeps database texts out of answers.
  std::string TextWithDatabaseCauseAs(std::string_view words) const;

  // True when the database itself failed (kConnection or kUnavailable)
  // rather than refused the data: the client is not at fault.
  bool IsDatabaseFailure() const {
    return Is(ErrorKind::kConnection) || Is(ErrorKind::kUnavailable);
  }

  // The database server's error number, if this error (or one it wraps)
  // came from the server; 0 otherwise.
  int ServerCode() const;
  Error& WithServerCode(int code) {
    server_code_ = code;
    return *this;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  int server_code_ = 0;
  std::shared_ptr<const Error> inner_;
};

// The store's not-found error: text "record not found".
Error NotFoundError();

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

}  // namespace common
