// The text frames of the live feed.
#pragma once

#include <cstdint>
#include <string>

#include "store/event_store.hpp"

namespace api {

// {"type":"ready","seq":n}
std::string ReadyFrame(std::int64_t seq);
// {"type":"resync"}
std::string ResyncFrame();
// The frame of a stored event: its type and seq, then the payload as the
// type wants it ("message" or "chat" holds it; a deletion's members are
// inlined). Empty for a type this version does not know.
std::string EventFrame(const store::Event& event);

}  // namespace api
