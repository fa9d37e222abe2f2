// Binding a JSON request body into a request record.
//
// A record describes its members with
//   static constexpr std::string_view kName = "RegisterForm";
//   template <class F> void Fields(F&& f) { f("username", username); ... }
// Binding rules:
// - the body is read as one JSON value; bytes after it are not looked at;
// - the value must be an object (or null, which binds nothing);
// - a key equal to a record key is taken first, otherwise keys are compared
//   without regard to ASCII letter case; unknown keys are ignored; of keys
//   that occur twice the later wins; missing keys and nulls keep the member's
//   empty value;
// - a member of the wrong JSON type fails the binding, but the other members
//   are still filled;
// - invalid UTF-8 inside a text member becomes U+FFFD;
// - a list member keeps at most kMaxListItems + 1 elements (the rest are
//   read past unchecked), so a handler can still tell that a list was too
//   long without the list growing with the body.
// The body is read as a stream straight into the record: no tree of the
// whole document is built, so memory stays at the size of the record, and
// values nobody asked for (unknown keys, a top-level array) cost nothing but
// the time to read them.
// The returned error text is meant for the log only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/time.hpp"
#include "text/ascii.hpp"

namespace json {

inline constexpr std::size_t kMaxListItems = 1000;

namespace detail {

// One JSON scalar as the reader met it.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kUint, kDouble, kString } kind = Kind::kNull;
  bool boolean = false;
  std::int64_t int_value = 0;
  std::uint64_t uint_value = 0;
  std::string_view text;  // kString only
};

struct Binding {
  std::string first_error;  // empty while everything bound
  void Mismatch(std::string_view record, std::string_view key, std::string_view expected,
                std::string_view got);
};

std::string_view KindName(const Scalar& v);

class Members;

// Where one JSON value goes. A value of the wrong kind records a mismatch;
// an object or array it does not take is then read past.
class Target {
 public:
  virtual ~Target() = default;
  virtual void OnScalar(Binding& b, const Scalar& v) = 0;
  // The sink for the members or elements, or null to read past them.
  virtual std::unique_ptr<Members> OnObject(Binding& b) = 0;
  virtual std::unique_ptr<Members> OnArray(Binding& b) = 0;
};

// The inside of an object or array being bound.
class Members {
 public:
  virtual ~Members() = default;
  // The target of the member with this key, or null to ignore its value.
  virtual Target* Member(Binding&, std::string_view) { return nullptr; }
  // The target of the next array element, or null to ignore it.
  virtual Target* Element(Binding&) { return nullptr; }
};

// Scalar members: the usual types of request records.
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key, std::string& out);
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key, std::int8_t& out);
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   common::Time& out);
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   common::NullTime& out);

template <class R>
requires requires(R r) { R::kName; }
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key, R& out);
template <class T>
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   std::vector<T>& out);

// A kind of value these targets never take: reports the mismatch.
class RefusingTarget : public Target {
 public:
  RefusingTarget(std::string_view record, std::string_view key, std::string_view expected)
      : record_(record), key_(key), expected_(expected) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    if (v.kind != Scalar::Kind::kNull) b.Mismatch(record_, key_, expected_, KindName(v));
  }
  std::unique_ptr<Members> OnObject(Binding& b) override {
    b.Mismatch(record_, key_, expected_, "object");
    return nullptr;
  }
  std::unique_ptr<Members> OnArray(Binding& b) override {
    b.Mismatch(record_, key_, expected_, "array");
    return nullptr;
  }

 protected:
  std::string_view record_, key_, expected_;
};

template <class R>
class RecordMembers : public Members {
 public:
  explicit RecordMembers(R& record) : record_(record) {}
  Target* Member(Binding&, std::string_view key) override {
    current_.reset();
    record_.Fields([&](std::string_view name, auto& field) {
      if (!current_ && name == key) current_ = MakeTarget(R::kName, name, field);
    });
    if (!current_) {
      record_.Fields([&](std::string_view name, auto& field) {
        if (!current_ && text::EqualsIgnoringAsciiCase(name, key))
          current_ = MakeTarget(R::kName, name, field);
      });
    }
    return current_.get();
  }

 private:
  R& record_;
  std::unique_ptr<Target> current_;
};

template <class R>
class RecordTarget : public RefusingTarget {
 public:
  RecordTarget(std::string_view record, std::string_view key, R& out)
      : RefusingTarget(record, key, R::kName), out_(out) {}
  std::unique_ptr<Members> OnObject(Binding&) override {
    return std::make_unique<RecordMembers<R>>(out_);
  }

 private:
  R& out_;
};

template <class T>
class ListMembers : public Members {
 public:
  ListMembers(std::string_view record, std::string_view key, std::vector<T>& out)
      : record_(record), key_(key), out_(out) {}
  Target* Element(Binding&) override {
    if (out_.size() > kMaxListItems) return nullptr;  // read past, at no cost
    out_.emplace_back();
    current_ = MakeTarget(record_, key_, out_.back());
    return current_.get();
  }

 private:
  std::string_view record_, key_;
  std::vector<T>& out_;
  std::unique_ptr<Target> current_;
};

template <class T>
class ListTarget : public RefusingTarget {
 public:
  ListTarget(std::string_view record, std::string_view key, std::vector<T>& out)
      : RefusingTarget(record, key, "array"), out_(out) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    if (v.kind == Scalar::Kind::kNull) {
      out_.clear();
      return;
    }
    RefusingTarget::OnScalar(b, v);
  }
  std::unique_ptr<Members> OnArray(Binding&) override {
    out_.clear();
    return std::make_unique<ListMembers<T>>(record_, key_, out_);
  }

 private:
  std::vector<T>& out_;
};

template <class R>
requires requires(R r) { R::kName; }
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key, R& out) {
  return std::make_unique<RecordTarget<R>>(record, key, out);
}

template <class T>
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   std::vector<T>& out) {
  return std::make_unique<ListTarget<T>>(record, key, out);
}

// The whole body: an object binds into the record, null binds nothing,
// anything else fails the binding.
template <class R>
class RootTarget : public Target {
 public:
  explicit RootTarget(R& record) : record_(record) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    if (v.kind != Scalar::Kind::kNull) Refuse(b, KindName(v));
  }
  std::unique_ptr<Members> OnObject(Binding&) override {
    return std::make_unique<RecordMembers<R>>(record_);
  }
  std::unique_ptr<Members> OnArray(Binding& b) override {
    Refuse(b, "array");
    return nullptr;
  }

 private:
  void Refuse(Binding& b, std::string_view kind);
  R& record_;
};

std::string TopLevelMismatch(std::string_view record, std::string_view kind);

template <class R>
void RootTarget<R>::Refuse(Binding& b, std::string_view kind) {
  if (b.first_error.empty()) b.first_error = TopLevelMismatch(R::kName, kind);
}

// Reads the first JSON value of `body` into `root`. Errors: "EOF" for an
// empty or blank body, "unexpected EOF" for a cut-off one, otherwise a text
// naming what was wrong and where; a parse error wins over a mismatch.
common::Status Read(std::string_view body, Target& root);

}  // namespace detail

template <class R>
common::Status Bind(std::string_view body, R& record) {
  detail::RootTarget<R> root(record);
  return detail::Read(body, root);
}

}  // namespace json
