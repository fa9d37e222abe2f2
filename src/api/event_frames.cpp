#include "api/event_frames.hpp"

#include <fmt/format.h>

#include "text/json_string.hpp"

namespace api {

std::string ReadyFrame(std::int64_t seq) {
  return fmt::format(R"({{"type":"ready","seq":{}}})", seq);
}

std::string ResyncFrame() { return R"({"type":"resync"})"; }

std::string EventFrame(const store::Event& event) {
  std::string_view payload = event.payload;
  std::string head =
      fmt::format(R"({{"type":{},"seq":{},)", text::JsonQuote(event.type), event.seq);
  if (event.type == store::kMessageCreated) return head + R"("message":)" + event.payload + "}";
  if (event.type == store::kChatCreated) return head + R"("chat":)" + event.payload + "}";
  if (event.type == store::kMessageDeleted && payload.size() > 2 && payload.front() == '{' &&
      payload.back() == '}') {
    return head + std::string(payload.substr(1, payload.size() - 2)) + "}";
  }
  return {};
}

}  // namespace api
