// Writing an answer whose body comes from a ChunkSource, with chunked
// transfer encoding.
//
// The source runs on the worker pool, never on the I/O thread; each piece is
// written asynchronously before the next one is asked for, so one answer
// holds at most one piece in memory however long its body is. Every write
// must finish within the write time-out, so a client that stops reading is
// cut off instead of holding the answer (and its database connection)
// forever.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>

#include "http/context.hpp"

namespace http {

// Writes the status line and headers of `answer`, then the pieces of
// `answer.stream` until it ends. `done` runs on the socket's executor once
// the answer ended: with true when it was written whole, false when the
// source failed, a write failed or the time-out struck (the caller closes
// the connection then).
//
// REQUIRES: called on the socket's executor; `socket` outlives `done`'s call.
void WriteStreamed(boost::asio::ip::tcp::socket& socket, boost::asio::thread_pool& workers,
                   Answer answer, bool keep_alive, std::chrono::milliseconds write_timeout,
                   std::function<void(bool written)> done);

}  // namespace http
