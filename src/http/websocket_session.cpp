/*
 * Carries the live feed over WebSocket connections, one session object for each. Start answers the
 * upgrade, the user is then established from the Authorization header or from the first frame, and
 * only after that is the session subscribed to the feed. From there the feed pushes frames through
 * Send, which queues them for one write at a time, while a read loop notices the client leaving
 * and a ping timer notices its silence. A connection ends in Drop, either directly or after the
 * close handshake that BeginClose starts.
 */
#include "http/websocket_session.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <deque>
#include <utility>

#include "http/router.hpp"
#include "http/texts.hpp"
#include "log/log.hpp"
#include "text/decimal.hpp"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Client frames are small: an auth frame, or nothing at all.
constexpr std::size_t kMaxClientFrame = 64 * 1024;
// How long a close handshake may take before the socket is simply closed.
constexpr std::chrono::seconds kCloseGrace{5};

struct AuthFrame {
  std::string token;
  std::optional<std::int64_t> since;
};

// {"type":"auth","token":"…"} with an optional whole "since" >= 0.
std::optional<AuthFrame> ParseAuthFrame(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  const auto* type = o.if_contains("type");
  const auto* token = o.if_contains("token");
  if (type == nullptr || !type->is_string() || type->get_string() != "auth") return std::nullopt;
  if (token == nullptr || !token->is_string()) return std::nullopt;
  // The token is copied because v, which owns the text, ends with this function.
  AuthFrame frame{std::string(token->get_string()), std::nullopt};
  // A null since counts as absent, while -1, 1.5 or "7" fails the whole frame instead of being
  // ignored.
  if (const auto* since = o.if_contains("since"); since != nullptr && !since->is_null()) {
    if (since->is_int64() && since->get_int64() >= 0) {
      frame.since = since->get_int64();
    } else if (since->is_uint64() && since->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      frame.since = static_cast<std::int64_t>(since->get_uint64());
    } else {
      return std::nullopt;
    }
  }
  return frame;
}

// Pending handlers hold a shared_ptr to the session, so it lives until the last of them is gone.
// Send and Close post their work to the socket's executor and queued_bytes_ is atomic, so that the
// feed need not be on that executor; the remaining state belongs to the handlers running there.
class LiveSession : public LiveSink, public std::enable_shared_from_this<LiveSession> {
 public:
  LiveSession(tcp::socket socket, LiveFeed& feed, metrics::HttpMetrics& counts,
              LiveConnections& open, std::shared_ptr<void> place)
      : ws_(std::move(socket)),
        feed_(feed),
        counts_(counts),
        open_(open),
        place_(std::move(place)),
        auth_timer_(ws_.get_executor()),
        ping_timer_(ws_.get_executor()),
        close_timer_(ws_.get_executor()),
        expiry_timer_(ws_.get_executor()) {
    counts_.WebSocketOpened();
  }

  ~LiveSession() override {
    // Still set only if Drop has not run. The id is this object's address, so it has to leave the
    // feed before the memory can be reused.
    if (subscribed_) feed_.Unsubscribe(Id());
    counts_.WebSocketClosed();
  }

  void Start(BeastRequest request) {
    open_.insert(this);
    // Read before the request is moved away below. A bad value is reported only after the
    // handshake, since a close code needs an open WebSocket.
    auto resume = SinceFromTarget(request.target());
    std::string header(request[beast::http::field::authorization]);
    // Beast's idle time-out and its own pings are off because SchedulePing does that work.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxClientFrame);
    // Captures this and not a shared_ptr: ws_ stores the callback, so the session would otherwise
    // keep itself alive.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) unanswered_pings_ = 0;
    });
    request_ = std::move(request);
    ws_.async_accept(request_, [self = shared_from_this(), since = std::move(resume),
                                authorization = std::move(header)](beast::error_code ec) {
      if (ec) return self->Drop();
      self->OnAccepted(since, authorization);
    });
  }

  void Send(std::vector<Frame> frames) override {
    std::size_t bytes = 0;
    for (const auto& f : frames) bytes += f->size();
    // Counted before the post, so QueuedBytes includes frames that have not reached queue_ yet.
    queued_bytes_ += bytes;
    asio::post(ws_.get_executor(), [self = shared_from_this(), frames = std::move(frames), bytes] {
      self->Enqueue(frames, bytes);
    });
  }

  void Close(std::uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)] {
      self->BeginClose(code, reason);
    });
  }

  std::size_t QueuedBytes() const override { return queued_bytes_.load(); }

 private:
  std::uint64_t Id() const { return reinterpret_cast<std::uintptr_t>(this); }

  void OnAccepted(const common::Result<std::optional<std::int64_t>>& since,
                  const std::string& authorization) {
    if (!since) return BeginClose(kClosePolicy, "invalid since");
    since_ = *since;
    Read();
    SchedulePing();
    // The header's value goes to the feed whole, with nothing stripped from its front.
    if (!authorization.empty()) return Authenticate(authorization);
    awaiting_auth_ = true;
    auth_timer_.expires_after(feed_.Options().auth_timeout);
    auth_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A timer that has already expired cannot be cancelled, so this may run without an error
      // after authentication; the flag catches that.
      if (ec || !self->awaiting_auth_) return;
      self->BeginClose(kClosePolicy, "authentication timed out");
    });
  }

  void Authenticate(std::string_view token) {
    awaiting_auth_ = false;
    auth_timer_.cancel();
    auto user = feed_.Authenticate(token);
    if (!user) return BeginClose(kClosePolicy, "invalid token");
    // The token stops counting once its last good second has passed.
    expiry_timer_.expires_at(std::chrono::system_clock::time_point(
        std::chrono::seconds(user->good_through) + std::chrono::seconds(1)));
    // With good_through at 1000 this fires at 1001. The limit is a wall-clock time, hence a
    // system_timer where the others are steady.
    expiry_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->BeginClose(kClosePolicy, kCloseReasonTokenExpired);
    });
    subscribed_ = true;
    // The feed is handed a weak pointer, so a subscription alone does not keep the session alive.
    feed_.Subscribe(Id(), weak_from_this(), std::move(user->id), since_);
  }

  void Read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Drop();
      self->OnFrame();
    });
  }

  void OnFrame() {
    // Any message shows that the client is there, not only a pong.
    unanswered_pings_ = 0;
    if (awaiting_auth_) {
      auto frame =
          ws_.got_text() ? ParseAuthFrame(beast::buffers_to_string(in_.data())) : std::nullopt;
      in_.consume(in_.size());
      if (!frame) {
        awaiting_auth_ = false;
        return BeginClose(kClosePolicy, "expected an auth frame");
      }
      // A since in the frame replaces the one from the URL.
      if (frame->since) since_ = frame->since;
      Authenticate(frame->token);
    }
    // Frames after authentication carry nothing the server needs.
    in_.consume(in_.size());
    // While closing, async_close itself reads and discards what still arrives.
    if (!closing_) Read();
  }

  void SchedulePing() {
    ping_timer_.expires_after(feed_.Options().ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->closing_) return;
      // With an interval of 20 seconds, a client silent from the start is pinged at 20 and 40 and
      // dropped at 60.
      if (self->unanswered_pings_ >= 2) return self->Drop();
      ++self->unanswered_pings_;
      // Beast allows one outstanding ping. If the last one is stuck, the count above still grows,
      // so a blocked connection is dropped as well.
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](beast::error_code pec) {
          self->pinging_ = false;
          if (pec) self->Drop();
        });
      }
      self->SchedulePing();
    });
  }

  // `bytes`, the frames' size, was counted in queued_bytes_ by Send.
  void Enqueue(const std::vector<Frame>& frames, std::size_t bytes) {
    if (closing_ || dropped_) {
      // These frames never enter queue_, so neither BeginClose nor Drop would subtract them.
      queued_bytes_ -= bytes;
      return;
    }
    for (const auto& f : frames) queue_.push_back(f);
    // With a limit of 1000 and 900 bytes outstanding, a batch of 200 ends the connection. The
    // batch is queued first so that BeginClose subtracts its bytes with the rest.
    if (queued_bytes_ > feed_.Options().max_queue_bytes) {
      return BeginClose(kCloseTryLater, "send queue full");
    }
    if (!writing_) WriteNext();
  }

  // Beast allows one write at a time. The frame stays at the front of the queue while it is
  // written, and its completion starts the next.
  void WriteNext() {
    if (queue_.empty() || closing_ || dropped_) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return self->Drop();
                      // Drop may have emptied the queue, and subtracted its bytes, while the write
                      // was under way.
                      if (!self->queue_.empty()) {
                        self->queued_bytes_ -= self->queue_.front()->size();
                        self->queue_.pop_front();
                      }
                      self->WriteNext();
                    });
  }

  // A close frame after the frame being written; what is still queued is
  // dropped. A peer that does not finish the handshake in time is cut off.
  void BeginClose(std::uint16_t code, std::string_view reason) {
    // The first close code and reason win; later calls change nothing.
    if (closing_ || dropped_) return;
    closing_ = true;
    awaiting_auth_ = false;
    auth_timer_.cancel();
    ping_timer_.cancel();
    expiry_timer_.cancel();
    // Keep only the frame in flight, if any: its completion handler pops it.
    while (queue_.size() > (writing_ ? 1 : 0)) {
      queued_bytes_ -= queue_.back()->size();
      queue_.pop_back();
    }
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    // Whichever comes second, this completion or the timer below, finds dropped_ set and does
    // nothing.
    ws_.async_close(why, [self = shared_from_this()](beast::error_code) { self->Drop(); });
    close_timer_.expires_after(kCloseGrace);
    close_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Drop();
    });
  }

  // Ends the connection at once.
  void Drop() {
    // One broken connection can fail several handlers; only the first gets past this.
    if (dropped_) return;
    dropped_ = true;
    auth_timer_.cancel();
    ping_timer_.cancel();
    close_timer_.cancel();
    expiry_timer_.cancel();
    for (const auto& f : queue_) queued_bytes_ -= f->size();
    queue_.clear();
    open_.erase(this);
    beast::error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    // Makes a pending read or write complete with an error, and their handlers then let go of the
    // session.
    ws_.next_layer().close(ignored);
    if (subscribed_) {
      // Cleared so that the destructor does not unsubscribe again.
      subscribed_ = false;
      feed_.Unsubscribe(Id());
    }
  }

  websocket::stream<tcp::socket> ws_;
  BeastRequest request_;  // the upgrade request, alive while it is answered
  // This and the next two are not owned and must outlive the session, whose destructor still uses
  // the feed and the counts.
  LiveFeed& feed_;
  metrics::HttpMetrics& counts_;
  LiveConnections& open_;
  std::shared_ptr<void> place_;  // in the server's connection count
  beast::flat_buffer in_;
  asio::steady_timer auth_timer_;
  asio::steady_timer ping_timer_;
  asio::steady_timer close_timer_;
  asio::system_timer expiry_timer_;
  std::deque<Frame> queue_;
  // The frames in queue_ and those handed to Send on their way to it.
  std::atomic<std::size_t> queued_bytes_{0};
  std::optional<std::int64_t> since_;
  int unanswered_pings_ = 0;
  bool awaiting_auth_ = false;
  bool subscribed_ = false;
  bool writing_ = false;
  bool pinging_ = false;
  // Neither this nor dropped_ is ever reset, and Drop can come without a close before it, so the
  // write path tests both.
  bool closing_ = false;
  bool dropped_ = false;
};

}  // namespace

bool IsLiveUpgrade(const BeastRequest& request) {
  return request.method() == boost::beast::http::verb::get && websocket::is_upgrade(request);
}

// A missing since is a success holding no value; a malformed or negative one is a failure.
// "/live?a=1&since=42" skips "a=1" and gives 42.
common::Result<std::optional<std::int64_t>> SinceFromTarget(std::string_view target) {
  auto question = target.find('?');
  if (question == std::string_view::npos) return std::optional<std::int64_t>();
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The name is matched undecoded, and the first since decides: "since=1&since=2" gives 1.
    if (!pair.starts_with("since=")) continue;
    auto decoded = PercentDecode(pair.substr(6));
    if (!decoded) return common::Fail("invalid since");
    auto value = text::ParseDecimal<std::int64_t>(*decoded);
    if (!value || *value < 0) return common::Fail("invalid since");
    return value;
  }
  return std::optional<std::int64_t>();
}

bool IsWebSocketKey(std::string_view key) {
  // 16 bytes in base64: 22 characters of the alphabet and "==".
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

void StartLiveSession(tcp::socket socket, BeastRequest request, LiveFeed& feed,
                      metrics::HttpMetrics& counts, LiveConnections& open,
                      std::shared_ptr<void> place) {
  // Once this pointer is gone, the accept handler that Start registers keeps the session alive.
  std::make_shared<LiveSession>(std::move(socket), feed, counts, open, std::move(place))
      ->Start(std::move(request));
}

void CloseLiveConnections(const LiveConnections& open) {
  // A session's Close only posts, so none is erased from the set while this loop walks it.
  for (LiveSink* sink : open) sink->Close(kCloseGoingAway, std::string(kCloseReasonGoingAway));
}

}  // namespace http
