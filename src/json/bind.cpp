/*
 * Feeds a body through boost::json's event parser and stores each value in a record member as soon
 * as it is read. Read runs the parser with a Binder as its handler, and the Binder keeps one frame
 * per open container and asks the innermost one for the target of each coming value. The targets
 * made by MakeTarget convert the value and write it through a reference to the member, so the
 * record must outlive the read. Mismatches gather in the shared Binding without stopping the
 * parser, and Read looks at them only once parsing has succeeded.
 */
#include "json/bind.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <limits>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace json {
namespace {

// Deep enough for any request record; deeper input is refused rather than
// parsed, which bounds memory and stack use on hostile bodies.
constexpr std::size_t kMaxDepth = 512;

// True for an empty text too. Only the four blanks of the JSON grammar count, so any other byte
// goes on to the parser and its error text.
bool IsBlank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

using detail::Binding;
using detail::Members;
using detail::Scalar;
using detail::Target;

// The events of boost::json::basic_parser, routed to the targets. A frame
// per open object or array holds its members' sink, or none when the
// container is read past.
class Binder {
 public:
  // The parser requires these limits of its handler; the largest size_t turns them off, so the
  // length of the body is what bounds a key or string.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Binder(Target& root) : root_(root) {}
  Binding binding;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    Target* t = NextTarget();
    // When the container is read past, the frame is still pushed with null members, because
    // on_object_end pops one frame without looking and everything nested inside must find a null
    // sink too.
    frames_.push_back({t == nullptr ? nullptr : t->OnObject(binding), true, nullptr});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    Target* t = NextTarget();
    frames_.push_back({t == nullptr ? nullptr : t->OnArray(binding), false, nullptr});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_key_part(std::string_view part, std::size_t, boost::system::error_code&) {
    scratch_.append(part);
    return true;
  }
  bool on_key(std::string_view part, std::size_t, boost::system::error_code&) {
    std::string_view key = Whole(part);
    Frame& f = frames_.back();
    // The target belongs to the members object and lives until its next Member call. That is long
    // enough: the value, however deeply nested, ends before the next key of this object arrives.
    f.next = f.members == nullptr ? nullptr : f.members->Member(binding, key);
    // Keys and strings share this buffer, so it must be emptied after each one, or the next text
    // would start with the leftovers.
    scratch_.clear();
    return true;
  }
  bool on_string_part(std::string_view part, std::size_t, boost::system::error_code&) {
    scratch_.append(part);
    return true;
  }
  bool on_string(std::string_view part, std::size_t, boost::system::error_code&) {
    Scalar v;
    v.kind = Scalar::Kind::kString;
    v.text = Whole(part);
    Deliver(v);
    scratch_.clear();
    return true;
  }
  // The pieces can be dropped because the parser converts the number itself and reports the result
  // in one of the next three events.
  bool on_number_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_int64(std::int64_t n, std::string_view, boost::system::error_code&) {
    Scalar v;
    v.kind = Scalar::Kind::kInt;
    v.int_value = n;
    Deliver(v);
    return true;
  }
  bool on_uint64(std::uint64_t n, std::string_view, boost::system::error_code&) {
    Scalar v;
    v.kind = Scalar::Kind::kUint;
    v.uint_value = n;
    Deliver(v);
    return true;
  }
  // Only the kind is passed on, since no target here takes a fraction: 1.0 for an int8 member is
  // refused as a number.
  bool on_double(double, std::string_view, boost::system::error_code&) {
    Scalar v;
    v.kind = Scalar::Kind::kDouble;
    Deliver(v);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Scalar v;
    v.kind = Scalar::Kind::kBool;
    v.boolean = b;
    Deliver(v);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    Deliver(Scalar{});
    return true;
  }
  bool on_comment_part(std::string_view, boost::system::error_code&) { return true; }
  bool on_comment(std::string_view, boost::system::error_code&) { return true; }

 private:
  struct Frame {
    std::unique_ptr<Members> members;  // null: read past this container
    bool object;
    Target* next;  // objects: the target of the value after the last key
  };

  // The target of the value that begins now, or null to read past it.
  Target* NextTarget() {
    // With no open container this is the body's top-level value.
    if (frames_.empty()) return &root_;
    Frame& f = frames_.back();
    if (f.members == nullptr) return nullptr;
    if (f.object) {
      Target* t = f.next;
      // A key stands for one value, so its target is handed out once.
      f.next = nullptr;
      return t;
    }
    return f.members->Element(binding);
  }

  void Deliver(const Scalar& v) {
    if (Target* t = NextTarget()) t->OnScalar(binding, v);
  }

  // A key or string whose earlier parts were gathered in scratch_.
  std::string_view Whole(std::string_view last) {
    // A text that came in one piece is passed on without a copy. Either way the view is
    // short-lived, so a target must copy what it keeps before OnScalar returns.
    if (scratch_.empty()) return last;
    scratch_.append(last);
    return scratch_;
  }

  Target& root_;
  std::vector<Frame> frames_;
  std::string scratch_;
};

}  // namespace

namespace detail {

// The three number kinds share one name, as error texts speak of JSON types and not of how the
// parser stored the value.
std::string_view KindName(const Scalar& v) {
  switch (v.kind) {
    case Scalar::Kind::kNull:
      return "null";
    case Scalar::Kind::kBool:
      return "bool";
    case Scalar::Kind::kInt:
    case Scalar::Kind::kUint:
    case Scalar::Kind::kDouble:
      return "number";
    case Scalar::Kind::kString:
      return "string";
  }
  return "value";
}

void Binding::Mismatch(std::string_view record, std::string_view key, std::string_view expected,
                       std::string_view got) {
  // The first mismatch wins; later ones are dropped while binding goes on. A number for the
  // username of RegisterForm gives "cannot bind number into member RegisterForm.username of type
  // string".
  if (!first_error.empty()) return;
  first_error =
      fmt::format("cannot bind {} into member {}.{} of type {}", got, record, key, expected);
}

namespace {

class TextTarget : public RefusingTarget {
 public:
  TextTarget(std::string_view record, std::string_view key, std::string& out)
      : RefusingTarget(record, key, "string"), out_(out) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    if (v.kind == Scalar::Kind::kString) {
      // Read lets invalid UTF-8 through the parser, so it has to be replaced here before the text
      // reaches the record.
      out_ = text::SanitizeUtf8(v.text);
    } else {
      RefusingTarget::OnScalar(b, v);
    }
  }

 private:
  std::string& out_;
};

class Int8Target : public RefusingTarget {
 public:
  Int8Target(std::string_view record, std::string_view key, std::int8_t& out)
      : RefusingTarget(record, key, "int8"), out_(out) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    constexpr auto kLow = std::numeric_limits<std::int8_t>::min();
    constexpr auto kHigh = std::numeric_limits<std::int8_t>::max();
    // Takes -128 to 127. The unsigned case is compared as unsigned, so a huge value cannot turn
    // negative and slip under the bound; 200 fails both tests and leaves the member as it was.
    if (v.kind == Scalar::Kind::kInt && v.int_value >= kLow && v.int_value <= kHigh) {
      out_ = static_cast<std::int8_t>(v.int_value);
    } else if (v.kind == Scalar::Kind::kUint && v.uint_value <= static_cast<std::uint64_t>(kHigh)) {
      out_ = static_cast<std::int8_t>(v.uint_value);
    } else {
      RefusingTarget::OnScalar(b, v);  // out of range reads as a number mismatch
    }
  }

 private:
  std::int8_t& out_;
};

class TimeTarget : public RefusingTarget {
 public:
  TimeTarget(std::string_view record, std::string_view key, common::Time& out)
      : RefusingTarget(record, key, "time"), out_(out) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    // A null also takes this path, and the base class lets it pass without a mismatch.
    if (v.kind != Scalar::Kind::kString) return RefusingTarget::OnScalar(b, v);
    auto t = common::ParseRfc3339(v.text);
    // A string that is no RFC 3339 time is reported as a "string" that does not fit type "time";
    // the member keeps its value.
    if (!t) return b.Mismatch(record_, key_, expected_, "string");
    out_ = *t;
  }

 private:
  common::Time& out_;
};

class ValidTarget : public RefusingTarget {
 public:
  // Named after the inner record, so an error reads NullTime.Valid whichever member holds the
  // NullTime.
  explicit ValidTarget(bool& out) : RefusingTarget("NullTime", "Valid", "bool"), out_(out) {}
  void OnScalar(Binding& b, const Scalar& v) override {
    if (v.kind == Scalar::Kind::kBool) {
      out_ = v.boolean;
    } else {
      RefusingTarget::OnScalar(b, v);
    }
  }

 private:
  bool& out_;
};

// Binds the object form {"Time":…,"Valid":…}. The two members are independent: a Time without a
// Valid leaves the flag untouched.
class NullTimeMembers : public Members {
 public:
  explicit NullTimeMembers(common::NullTime& out) : out_(out) {}
  Target* Member(Binding&, std::string_view key) override {
    // Ends the previous key's target; an unknown key then returns null and its value is read past.
    current_.reset();
    if (text::EqualsIgnoringAsciiCase(key, "Time")) {
      current_ = std::make_unique<TimeTarget>("NullTime", "Time", out_.time);
    } else if (text::EqualsIgnoringAsciiCase(key, "Valid")) {
      current_ = std::make_unique<ValidTarget>(out_.valid);
    }
    return current_.get();
  }

 private:
  common::NullTime& out_;
  std::unique_ptr<Target> current_;
};

// Takes an object only: a bare time string is a mismatch, and null leaves both parts as they are.
class NullTimeTarget : public RefusingTarget {
 public:
  NullTimeTarget(std::string_view record, std::string_view key, common::NullTime& out)
      : RefusingTarget(record, key, "NullTime"), out_(out) {}
  std::unique_ptr<Members> OnObject(Binding&) override {
    return std::make_unique<NullTimeMembers>(out_);
  }

 private:
  common::NullTime& out_;
};

}  // namespace

// The overload is picked by the member's type, which is how the header's record and list templates
// reach the targets of this file.
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   std::string& out) {
  return std::make_unique<TextTarget>(record, key, out);
}
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   std::int8_t& out) {
  return std::make_unique<Int8Target>(record, key, out);
}
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   common::Time& out) {
  return std::make_unique<TimeTarget>(record, key, out);
}
std::unique_ptr<Target> MakeTarget(std::string_view record, std::string_view key,
                                   common::NullTime& out) {
  return std::make_unique<NullTimeTarget>(record, key, out);
}

// For an array sent as a RegisterForm: "cannot bind array into RegisterForm".
std::string TopLevelMismatch(std::string_view record, std::string_view kind) {
  return fmt::format("cannot bind {} into {}", kind, record);
}

common::Status Read(std::string_view body, Target& root) {
  if (IsBlank(body)) return common::Fail("EOF");
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  // Keeps a stray byte from failing the whole body; TextTarget repairs the texts that are stored.
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Binder> p(opts, root);
  boost::system::error_code ec;
  // Announcing more input makes the parser stop after the first value instead of rejecting the
  // bytes behind it.
  std::size_t used = p.write_some(true, body.data(), body.size(), ec);
  // A value that reaches the end of the body may still be open: after 12 another digit could
  // follow. This call says the input is over, which either completes the value or sets the
  // incomplete error.
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  // Checked before the mismatches, so a parse error wins. Members bound before the error stay
  // filled in.
  if (ec) {
    if (ec == boost::json::error::incomplete) return common::Fail("unexpected EOF");
    std::string shown;
    if (used < body.size()) {
      unsigned char c = static_cast<unsigned char>(body[used]);
      // Printable ASCII is shown as itself and other bytes in hex, so a line break appears as
      // "byte 0x0a" and cannot split the message.
      shown = (c >= 0x20 && c < 0x7F) ? fmt::format(" '{}'", static_cast<char>(c))
                                      : fmt::format(" byte 0x{:02x}", c);
    }
    return common::Fail(fmt::format("invalid JSON{} at offset {}: {}", shown, used, ec.message()));
  }
  std::string& error = p.handler().binding.first_error;
  if (!error.empty()) return common::Fail(std::move(error));
  return {};
}

}  // namespace detail
}  // namespace json
