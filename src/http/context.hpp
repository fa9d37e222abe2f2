// One request as a handler sees it, and the answer it builds.
//
// The answer moves from open (status not fixed) to fixed (status decided,
// body may follow). Binding failure fixes status 400 at once; an answer
// written after that keeps 400 and is labelled text/plain, because the status
// line has already been decided. Each handler writes at most one body.
#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "http/chunk_source.hpp"
#include "json/bind.hpp"
#include "log/log.hpp"

namespace http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kBoundFailedContentType = "text/plain; charset=utf-8";

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query, undecoded
  std::string path;    // decoded path
  std::vector<Header> headers;
  std::string body;
  std::string client_address;
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type;  // empty: no Content-Type header
  std::vector<Header> headers;
  // When set, the body comes from here piece by piece (chunked transfer)
  // and `body` is not sent.
  std::shared_ptr<ChunkSource> stream;
  // How long the connection holds the answer before writing it; no thread
  // waits meanwhile.
  std::chrono::milliseconds pause{0};
};

class Context {
 public:
  Context(const Request& request, std::vector<std::pair<std::string, std::string>> params)
      : request_(request), params_(std::move(params)) {}

  const Request& Req() const { return request_; }
  // The first header of that name (letter case ignored), blanks trimmed;
  // empty when absent.
  std::string_view Header(std::string_view name) const;
  std::string_view Authorization() const { return Header("Authorization"); }
  // A path parameter such as "id"; empty when the route has none.
  std::string_view Param(std::string_view name) const;
  std::string_view ClientAddress() const { return request_.client_address; }

  // Binds the body into `record`. On failure the status 400 is fixed and the
  // error (for the log) is returned.
  template <class R>
  common::Status Bind(R& record) {
    auto bound = json::Bind(request_.body, record);
    if (!bound) FixStatus(400);
    return bound;
  }

  // Records the status for an answer without a body.
  void Status(int code);
  // A JSON string as the whole body.
  void Text(int code, std::string_view text);
  // {"error":"<text>"}
  void Error(int code, std::string_view text);
  // {"message":"<text>"}
  void Message(int code, std::string_view text);
  // A body that is already JSON (a record or a list).
  void Json(int code, std::string body);
  // A body of another type, written as given.
  void Raw(int code, std::string body, std::string_view content_type);
  // A JSON body produced piece by piece by `source` while it is sent.
  void JsonStream(int code, std::shared_ptr<ChunkSource> source);

  // The value of the first query parameter `name`, exactly as sent (not
  // decoded); nothing when the target has no such parameter.
  std::optional<std::string_view> Query(std::string_view name) const;

  // The answer is written only after `pause`: a refusal that a client
  // could otherwise ask for again at once, as fast as it is answered.
  void PauseAnswer(std::chrono::milliseconds pause) { answer_.pause = pause; }
  // A header of the answer besides Content-Type (such as Retry-After).
  void AddHeader(std::string name, std::string value) {
    answer_.headers.push_back({std::move(name), std::move(value)});
  }

  // A value one handler of the chain leaves for the next ones of the same
  // request (one per type); it ends with the request.
  template <class T>
  void SetLocal(T value) {
    for (auto& slot : locals_) {
      if (slot.type() == typeid(T)) {
        slot = std::move(value);
        return;
      }
    }
    locals_.emplace_back(std::move(value));
  }
  template <class T>
  const T* Local() const {
    for (const auto& slot : locals_) {
      if (const T* v = std::any_cast<T>(&slot)) return v;
    }
    return nullptr;
  }

  // Ends the request: nothing after the current handler runs.
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

  Answer TakeAnswer() { return std::move(answer_); }

 private:
  void FixStatus(int code);
  void WriteBody(int code, std::string body, std::string_view content_type);

  const Request& request_;
  std::vector<std::pair<std::string, std::string>> params_;
  Answer answer_;
  std::vector<std::any> locals_;
  bool fixed_ = false;
  bool aborted_ = false;
};

}  // namespace http
