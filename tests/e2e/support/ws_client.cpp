/*
 * Wraps an asynchronous WebSocket stream in calls that wait for a limited time. The handlers run
 * on the caller's own thread, only while ReadOne drives the io_context, so there is no locking.
 * Next and WaitClose both read through ReadOne and must empty the shared buffer after each
 * message; once a read fails, the connection counts as closed and its close code and reason are
 * kept.
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

namespace e2e {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  bool ok = false;
  bool reading = false;
  bool done = false;
  bool closed = false;
  beast::error_code result;
  int close_code = 0;
  std::string close_reason;

  // Runs one read to its end or to the deadline; the read stays pending
  // across calls, since cancelling it would end the connection.
  bool ReadOne(int ms) {
    if (closed) return false;
    if (!reading) {
      reading = true;
      done = false;
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        result = ec;
        done = true;
        reading = false;
      });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // An io_context that ran out of work stays stopped, and would run nothing more until
    // restarted.
    io.restart();
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // One message may take several handlers, so a single run is not enough; the loop goes on
      // until the read's own handler sets `done`.
      io.run_one_until(deadline);
    }
    // On a time-out `reading` stays true, so the next call waits for this same read instead of
    // starting a second one.
    if (!done) return false;
    done = false;
    if (result) {
      closed = true;
      // The reason is filled in from the peer's close frame. If the connection ended without one,
      // the code stays 0.
      close_code = ws.reason().code;
      close_reason = std::string(ws.reason().reason.c_str());
      return false;
    }
    return true;
  }
};

WsClient::WsClient(int port, const std::string& target, const std::string& authorization,
                   int receive_buffer)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  auto& socket = impl_->ws.next_layer();
  socket.open(tcp::v4(), ec);
  // The size must be set before connecting, because TCP settles its window scaling in the
  // handshake. That is why the socket is opened by hand above.
  if (receive_buffer > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return;
  impl_->ws.set_option(
      websocket::stream_base::decorator([authorization](websocket::request_type& req) {
        if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
      }));
  impl_->ws.handshake("127.0.0.1", target, ec);
  impl_->ok = !ec;
}

WsClient::~WsClient() {
  beast::error_code ignored;
  // Closes the TCP socket directly, with no closing handshake, so the destructor does not wait for
  // the server.
  impl_->ws.next_layer().close(ignored);
}

bool WsClient::Ok() const { return impl_->ok; }

void WsClient::Send(const std::string& text) {
  beast::error_code ignored;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ignored);
}

std::optional<std::string> WsClient::Next(int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    // The time left is worked out again for each frame, so skipped binary frames do not extend the
    // limit. Less than a millisecond rounds down to 0 and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || !impl_->ReadOne(static_cast<int>(left))) return std::nullopt;
    std::string text = beast::buffers_to_string(impl_->buffer.data());
    // Reads append to the buffer; without this the next message would begin with the text of this
    // one.
    impl_->buffer.consume(impl_->buffer.size());
    if (impl_->ws.got_text()) return text;
  }
}

int WsClient::WaitClose(int ms, std::string* reason) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // If an earlier read already found the close, the stored code is returned at once.
  while (!impl_->closed) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    if (impl_->ReadOne(static_cast<int>(left))) impl_->buffer.consume(impl_->buffer.size());
  }
  if (reason != nullptr) *reason = impl_->close_reason;
  return impl_->close_code;
}

int WsClient::CloseCode() const { return impl_->close_code; }

bool WsClient::Closed() const { return impl_->closed; }

}  // namespace e2e
