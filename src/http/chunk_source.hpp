// A body that is produced piece by piece while it is being sent, for answers
// too large to hold in memory at once.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace http {

class ChunkSource {
 public:
  virtual ~ChunkSource() = default;

  // The next piece of the body, or an empty text once the body is complete.
  // A piece should hold about `max_bytes` at most; one that must be larger
  // (a single item over it) is still sent, but counts whole against the
  // server's bound on streamed bytes. A failure ends the answer cut short: the connection is
  // closed, so the client sees a body that never completed rather than a wrong one.
  //
  // REQUIRES: called on a worker thread (it may wait on the database), one
  // call at a time, never again after an empty text or a failure.
  virtual common::Result<std::string> Next(std::size_t max_bytes) = 0;
};

}  // namespace http
