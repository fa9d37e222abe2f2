// Writing an answer whose body comes from a ChunkSource, with chunked
// transfer encoding.
//
// The source runs on the worker pool, never on the I/O thread; each piece is
// written asynchronously before the next one is asked for, so a client that
// does not read pauses its source (and the database reads behind it). One
// answer holds at most one piece, of about kStreamPieceBytes, and all
// answers together hold at most the server's StreamBudget: an answer whose
// next piece does not fit waits, on nothing but the I/O thread's queue, for
// another to give bytes back. The write time-out is time without progress:
// it starts again whenever a write moves bytes, so a slow but steady reader
// is never cut off, while one that stops reading is, and its piece and
// source are let go.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <utility>

#include "http/context.hpp"

namespace http {

// The bytes one streamed answer asks its source for per piece.
inline constexpr std::size_t kStreamPieceBytes = 256 * 1024;

// The bytes all streamed answers of a server may hold at once. Touched only
// on the I/O thread.
class StreamBudget {
 public:
  explicit StreamBudget(std::size_t total) : total_(total) {}

  // Runs `go` once `bytes` are taken: at once when they fit (or when nothing
  // is held, so that a piece larger than the total still goes alone),
  // otherwise when bytes given back make room, first come first served.
  void Take(std::size_t bytes, std::function<void()> go);
  // Takes bytes beyond what fits without waiting, for a piece that came out
  // larger than asked.
  void TakeMore(std::size_t bytes) { held_ += bytes; }
  void Give(std::size_t bytes);
  // Drops the answers still waiting; for the server's end.
  void Clear() { waiting_.clear(); }
  std::size_t Held() const { return held_; }
  std::size_t Waiting() const { return waiting_.size(); }

 private:
  bool Fits(std::size_t bytes) const { return held_ == 0 || held_ + bytes <= total_; }

  std::size_t total_;
  std::size_t held_ = 0;
  std::deque<std::pair<std::size_t, std::function<void()>>> waiting_;
};

// Writes the status line and headers of `answer`, then the pieces of
// `answer.stream` until it ends. `done` runs on the socket's executor once
// the answer ended: with true when it was written whole, false when the
// source failed, a write failed or the time-out struck (the caller closes
// the connection then).
//
// REQUIRES: called on the socket's executor; `socket` and `budget` outlive
// `done`'s call.
void WriteStreamed(boost::asio::ip::tcp::socket& socket, boost::asio::thread_pool& workers,
                   StreamBudget& budget, Answer answer, bool keep_alive,
                   std::chrono::milliseconds write_timeout, std::function<void(bool written)> done);

}  // namespace http
