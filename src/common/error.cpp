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

Error NotFoundError() { return Error("record not found", ErrorKind::kNotFound); }

}  // namespace common
