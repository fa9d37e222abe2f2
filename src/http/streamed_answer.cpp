#include "http/streamed_answer.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <memory>
#include <optional>

#include "http/texts.hpp"
#include "log/log.hpp"

namespace http {

void StreamBudget::Take(std::size_t bytes, std::function<void()> go) {
  if (waiting_.empty() && Fits(bytes)) {
    held_ += bytes;
    return go();
  }
  waiting_.emplace_back(bytes, std::move(go));
}

void StreamBudget::Give(std::size_t bytes) {
  held_ -= std::min(bytes, held_);
  while (!waiting_.empty() && Fits(waiting_.front().first)) {
    auto [taken, go] = std::move(waiting_.front());
    waiting_.pop_front();
    held_ += taken;
    go();
  }
}

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

// An answer that made more than this, or was cut short (its client gone or
// stalled, often one of many), leaves freed memory behind in the
// allocator's arenas, the workers' too; once it ends, that is handed back to
// the system rather than kept for a peak that may not come again.
constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

// Hands freed memory back to the system on a worker; one trim at a time.
void TrimSoon(asio::thread_pool& workers) {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  asio::post(workers, [] {
    malloc_trim(0);
    pending = false;
  });
}

// One answer being streamed. Owned by the completion handlers in flight (or
// by the budget's queue while it waits), so it lives exactly as long as the
// answer is being written.
class StreamWriter : public std::enable_shared_from_this<StreamWriter> {
 public:
  StreamWriter(asio::ip::tcp::socket& socket, asio::thread_pool& workers, StreamBudget& budget,
               Answer answer, bool keep_alive, std::chrono::milliseconds write_timeout,
               std::function<void(bool)> done)
      : socket_(socket),
        workers_(workers),
        budget_(budget),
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
                                                          std::size_t) { self->OnHeader(ec); });
  }

 private:
  void ArmTimer() {
    timer_.expires_after(timeout_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec) return;  // cancelled: the write moved bytes in time
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

  void OnHeader(boost::system::error_code ec) {
    timer_.cancel();
    serializer_.reset();
    if (ec || timed_out_) return Finish(false);
    NextPiece();
  }

  // Waits for room in the budget, then has the next piece made.
  void NextPiece() {
    budget_.Take(kStreamPieceBytes, [self = shared_from_this()] {
      self->taken_ = kStreamPieceBytes;
      self->Produce();
    });
  }

  // Asks the source for the next piece on a worker thread and comes back to
  // the socket's executor with it.
  void Produce() {
    asio::post(workers_, [self = shared_from_this()] {
      common::Result<std::string> piece = common::Fail("no piece");
      try {
        piece = self->source_->Next(kStreamPieceBytes);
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
    made_ += piece_.size();
    if (piece_.size() > taken_) {
      budget_.TakeMore(piece_.size() - taken_);
      taken_ = piece_.size();
    }
    last_ = piece_.empty();
    frame_ = last_ ? "0\r\n\r\n" : fmt::format("{:x}\r\n", piece_.size());
    sent_ = 0;
    WriteSome();
  }

  // Writes what the socket takes of the current piece. Each completion that
  // moved bytes earns the client a new write time-out.
  void WriteSome() {
    std::array<asio::const_buffer, 3> whole = {
        asio::buffer(frame_), asio::buffer(piece_),
        asio::buffer(last_ ? std::string_view() : std::string_view("\r\n"))};
    boost::beast::buffers_suffix<std::array<asio::const_buffer, 3>> rest(whole);
    rest.consume(sent_);
    ArmTimer();
    socket_.async_write_some(
        rest, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          self->OnWritten(ec, n);
        });
  }

  void OnWritten(boost::system::error_code ec, std::size_t n) {
    timer_.cancel();
    if (ec || timed_out_) return Finish(false);
    sent_ += n;
    if (sent_ < frame_.size() + piece_.size() + (last_ ? 0 : 2)) return WriteSome();
    if (last_) return Finish(true);
    ReleasePiece();
    NextPiece();
  }

  void ReleasePiece() {
    std::string().swap(piece_);
    budget_.Give(std::exchange(taken_, 0));
  }

  void Finish(bool written) {
    ReleasePiece();
    // The source (and the database connection it may hold) goes before the
    // connection moves on.
    asio::post(workers_, [source = std::move(source_)] {});
    if (!written || made_ > kTrimAfterBytes) TrimSoon(workers_);
    auto done = std::move(done_);
    done(written);
  }

  asio::ip::tcp::socket& socket_;
  asio::thread_pool& workers_;
  StreamBudget& budget_;
  std::shared_ptr<ChunkSource> source_;
  asio::steady_timer timer_;
  std::chrono::milliseconds timeout_;
  std::function<void(bool)> done_;
  bhttp::response<bhttp::empty_body> header_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  std::string frame_;
  std::string piece_;
  std::size_t taken_ = 0;  // bytes of the budget this answer holds
  std::size_t sent_ = 0;   // of the current piece with its framing
  std::size_t made_ = 0;   // bytes of all pieces so far
  bool last_ = false;
  bool timed_out_ = false;
};

}  // namespace

void WriteStreamed(asio::ip::tcp::socket& socket, asio::thread_pool& workers, StreamBudget& budget,
                   Answer answer, bool keep_alive, std::chrono::milliseconds write_timeout,
                   std::function<void(bool written)> done) {
  std::make_shared<StreamWriter>(socket, workers, budget, std::move(answer), keep_alive,
                                 write_timeout, std::move(done))
      ->Start();
}

}  // namespace http
