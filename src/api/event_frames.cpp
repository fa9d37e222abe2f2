/*
 * Builds the live feed's text frames from shared formats. Stored payloads are spliced in as they
 * are, so they must already be JSON; only the event's type is quoted here.
 */
#include "api/event_frames.hpp"

#include <fmt/format.h>

#include "api/texts.hpp"
#include "text/json_string.hpp"

namespace api {

std::string ReadyFrame(std::int64_t seq) { return fmt::format(kReadyFrameFormat, seq); }

std::string ResyncFrame() { return std::string(kResyncFrame); }

std::string EventFrame(const store::Event& event) {
  std::string_view payload = event.payload;
  std::string head = fmt::format(kEventFrameHeadFormat, text::JsonQuote(event.type), event.seq);
  if (event.type == store::kMessageCreated)
    return head + std::string(kEventMessageMember) + event.payload + "}";
  if (event.type == store::kChatCreated)
    return head + std::string(kEventChatMember) + event.payload + "}";
  // Drops the payload's outer braces, so {"id":"7"} adds "id":"7" to the frame's own object. A
  // payload of {} or one without braces falls through to the empty result.
  if (event.type == store::kMessageDeleted && payload.size() > 2 && payload.front() == '{' &&
      payload.back() == '}') {
    return head + std::string(payload.substr(1, payload.size() - 2)) + "}";
  }
  return {};
}

}  // namespace api
