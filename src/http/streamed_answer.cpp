#include "http/streamed_answer.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "http/texts.hpp"
#include "log/log.hpp"

namespace http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// One answer being streamed. Owned by the completion handlers in flight, so
// it lives exactly as long as the answer is being written.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  StreamWriter(asio::ip::tcp::socket& socket, asio::thread_pool& workers, Answer answer,
               bool keep_alive, std::chrono::milliseconds write_timeout,
               std::function<void(bool)> done)
      : socket_(socket),
        workers_(workers),
        source_(std::move(answer.stream)),
        timer_(socket.get_executor()),
        timeout_(write_timeout),
        done_(std::move(done)) {
    header_.version(11);
    header_.result(static_cast<unsigned>(answer.status));
    for (auto& h : answer.headers) header_.set(h.name, h.value);
    if (!answer.content_type.empty()) header_.set(bhttp::field::content_type, answer.content_type);
    header_.keep_alive(keep_alive);
    header_.chunked(true);
  }

  void Start() {
    serializer_.emplace(header_);
    ArmTimer();
    bhttp::async_write_header(socket_, *serializer_,
                              [self = shared_from_this()](boost::beast::error_code ec,
                                                          std::size_t) { self->OnWritten(ec); });
  }

 private:
  void ArmTimer() {
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the write finished in time
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void OnWritten(boost::system::error_code ec) {
    timer_.cancel();
    if (ec || timed_out_) return Finish(false);
    if (last_written_) return Finish(true);
    Produce();
  }

  // Asks the source for the next piece on a worker thread and comes back to
  // the socket's executor with it.
  void Produce() {
    asio::post(workers_, [self = shared_from_this()] {
      common::Result<std::string> piece = common::Fail("no piece");
      try {
        piece = self->source_->Next();
      } catch (const std::exception& e) {
        piece = common::Fail(std::string(e.what()));
      } catch (...) {
        piece = common::Fail("unknown fault");
      }
      asio::post(self->socket_.get_executor(),
                 [self, piece = std::move(piece)]() mutable { self->Send(std::move(piece)); });
    });
  }

  void Send(common::Result<std::string> piece) {
    if (!piece) {
      logging::Printf(kLogAnswerCutShort, piece.error().Text());
      return Finish(false);
    }
    piece_ = std::move(*piece);
    if (piece_.empty()) {
      last_written_ = true;
      frame_ = "0\r\n\r\n";
    } else {
      frame_ = fmt::format("{:x}\r\n", piece_.size());
    }
    std::array<asio::const_buffer, 3> buffers = {
        asio::buffer(frame_), asio::buffer(piece_),
        asio::buffer(piece_.empty() ? std::string_view() : std::string_view("\r\n"))};
    ArmTimer();
    asio::async_write(socket_, buffers,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->OnWritten(ec);
                      });
  }

  void Finish(bool written) {
    // The source (and the database connection it may hold) goes before the
    // connection moves on.
    asio::post(workers_, [source = std::move(source_)] {});
    auto done = std::move(done_);
    done(written);
  }

  asio::ip::tcp::socket& socket_;
  asio::thread_pool& workers_;
  std::shared_ptr<ChunkSource> source_;
  asio::steady_timer timer_;
  std::chrono::milliseconds timeout_;
  std::function<void(bool)> done_;
  bhttp::response<bhttp::empty_body> header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  std::string frame_;
  std::string piece_;
  bool last_written_ = false;
  bool timed_out_ = false;
};

}  // namespace

void WriteStreamed(asio::ip::tcp::socket& socket, asio::thread_pool& workers, Answer answer,
                   bool keep_alive, std::chrono::milliseconds write_timeout,
                   std::function<void(bool written)> done) {
  std::make_shared<StreamWriter>(socket, workers, std::move(answer), keep_alive, write_timeout,
                                 std::move(done))
      ->Start();
}

}  // namespace http
