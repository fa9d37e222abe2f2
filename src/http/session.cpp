#include "http/session.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "http/request_reader.hpp"
#include "http/streamed_answer.hpp"
#include "http/texts.hpp"
#include "http/websocket_session.hpp"
#include "log/log.hpp"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

namespace {

// Bytes asked of the socket per read while a header arrives.
constexpr std::size_t kHeaderReadSize = 16 * 1024;
// How long a refused client may go on sending before the connection closes.
constexpr std::chrono::milliseconds kLingerTime{1000};

std::string AddressOf(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return AddressText(ep.address(), ep.port());
}

// All X-Forwarded-For values of a request, in order, joined by commas.
std::string ForwardedFor(const Request& request) {
  std::string joined;
  for (const auto& h : request.headers) {
    if (!beast::iequals(h.name, "X-Forwarded-For")) continue;
    if (!joined.empty()) joined += ',';
    joined += h.value;
  }
  return joined;
}

// Runs a dispatched chain; a fault ends in an empty optional and one log line.
std::optional<Answer> RunChain(const Request& request, const Router::Dispatch& dispatch) {
  try {
    return Router::Run(request, dispatch);
  } catch (const std::exception& e) {
    logging::Printf(kLogRequestFailed, request.client_address, request.method,
                    logging::Clip(request.target), e.what());
  } catch (...) {
    logging::Printf(kLogRequestUnknownFault, request.client_address, request.method,
                    logging::Clip(request.target));
  }
  return std::nullopt;
}

// A place in the connection count for a connection that leaves its session
// for the live feed. The place is given back on the I/O thread when its
// last holder lets go, wherever that happens.
std::shared_ptr<void> HoldPlace(ServerState& state, const asio::any_io_executor& io) {
  ++state.live_connections;
  return std::shared_ptr<void>(nullptr, [&state, io](void*) {
    asio::post(io, [&state] {
      --state.live_connections;
      if (state.session_ended) state.session_ended();
    });
  });
}

}  // namespace

Session::Session(asio::ip::tcp::socket socket, ServerState& state)
    : socket_(std::move(socket)), state_(state), timer_(socket_.get_executor()) {
  state_.sessions.insert(this);
  state_.metrics.ConnectionOpened();
  client_address_ = AddressOf(socket_);
  boost::system::error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) peer_ = Unmapped(peer.address());
  // Bytes not yet parsed never outgrow a header block (plus one read): a
  // chunk header with endless extensions fails instead of growing memory.
  buffer_.max_size(state_.options.max_header_bytes + 4 * kHeaderReadSize);
  boost::system::error_code ignored;
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
}

Session::~Session() {
  state_.sessions.erase(this);
  state_.metrics.ConnectionClosed();
  if (state_.session_ended) state_.session_ended();
}

void Session::Start() {
  // The first request's header is timed from the connection's start, so a
  // connection that never sends anything is closed too.
  Arm(Phase::kHeader, state_.options.header_timeout);
  if (state_.options.trusted_proxies.Contains(peer_)) return ReadProxyHeader();
  ReadHeader();
}

void Session::ReadProxyHeader() {
  auto bytes = buffer_.data();
  auto header =
      ParseProxyHeader(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
  switch (header.verdict) {
    case ProxyHeader::Verdict::kNone:
      return ReadHeader();
    case ProxyHeader::Verdict::kMalformed:
      return Close();
    case ProxyHeader::Verdict::kComplete:
      buffer_.consume(header.size);
      if (header.source) {
        peer_ = *header.source;
        client_address_ = AddressText(*header.source, header.source_port);
      }
      return ReadHeader();
    case ProxyHeader::Verdict::kMore:
      break;
  }
  // The header time-out armed at the start bounds this wait too.
  socket_.async_read_some(buffer_.prepare(kMaxProxyHeaderBytes - buffer_.size()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec || self->timed_out_) return self->Close();
                            self->ReadProxyHeader();
                          });
}

std::string Session::ClientOf(const Request& request) const {
  const auto& trusted = state_.options.trusted_proxies;
  if (!trusted.Contains(peer_)) return client_address_;
  auto client = ForwardedClient(peer_, ForwardedFor(request), trusted);
  if (client == peer_) return client_address_;
  return client.is_v6() ? "[" + client.to_string() + "]" : client.to_string();
}

void Session::CloseIfIdle() {
  if (!busy_) Close();
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  StopTimer();
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Session::Arm(Phase phase, std::chrono::milliseconds timeout) {
  phase_ = phase;
  timed_out_ = false;
  deadline_ = std::chrono::steady_clock::now() + timeout;
  // A wait that ends no later than the new deadline looks again when it
  // ends, so most phases move the deadline without touching the timer.
  if (timer_waiting_ && timer_.expiry() <= deadline_) return;
  WaitForDeadline();
}

void Session::Disarm() { deadline_ = Clock::time_point::max(); }

void Session::WaitForDeadline() {
  unsigned arm = ++arm_;
  timer_waiting_ = true;
  timer_.expires_at(deadline_);  // a wait still pending ends as stale
  timer_.async_wait([weak = weak_from_this(), arm](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || self->arm_ != arm) return;
    self->timer_waiting_ = false;
    if (ec || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->deadline_) return self->WaitForDeadline();
    self->OnTimeout();
  });
}

void Session::StopTimer() {
  Disarm();
  ++arm_;
  timer_waiting_ = false;
  timer_.cancel();
}

void Session::OnTimeout() {
  // The pending operation ends with operation_aborted and its handler,
  // seeing timed_out_, decides between 408 and a silent close.
  timed_out_ = true;
  boost::system::error_code ignored;
  if (phase_ == Phase::kWriting || phase_ == Phase::kLinger) return Close();
  socket_.cancel(ignored);
}

void Session::OnReadFailure(beast::error_code ec) {
  if (!timed_out_) {
    (void)ec;  // the peer went away or cut the request off: nothing to answer
    return Close();
  }
  bool begun = phase_ == Phase::kBody || (phase_ == Phase::kHeader && buffer_.size() > 0);
  if (begun) return Refuse(408, kRequestTimeout);
  Close();
}

void Session::ReadHeader() {
  if (state_.stopping || closed_) return Close();
  parser_.reset();
  scan_.emplace(state_.options.max_header_bytes);
  if (buffer_.size() > 0) {
    // A pipelined request is already here: its header time starts now.
    if (!first_request_) Arm(Phase::kHeader, state_.options.header_timeout);
    return ProcessHeader();
  }
  // Nothing buffered: give back whatever a large header grew.
  buffer_.shrink_to_fit();
  if (!first_request_) Arm(Phase::kIdle, state_.options.idle_timeout);
  WaitReadable();
}

void Session::WaitReadable() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       // A time-out that fired just as the wait ended counts too.
                       if (ec || self->timed_out_) return self->OnReadFailure(ec);
                       self->ReadHeaderBytes();
                     });
}

void Session::ReadHeaderBytes() {
  socket_.async_read_some(buffer_.prepare(kHeaderReadSize),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->buffer_.commit(n);
                            if (ec || self->timed_out_) return self->OnReadFailure(ec);
                            if (self->phase_ == Phase::kIdle) {
                              self->Arm(Phase::kHeader, self->state_.options.header_timeout);
                            }
                            self->ProcessHeader();
                          });
}

void Session::ProcessHeader() {
  auto bytes = buffer_.data();
  std::string_view buffered(static_cast<const char*>(bytes.data()), bytes.size());
  auto verdict = scan_->Scan(buffered);
  if (verdict == HeaderScan::Verdict::kMore) return ReadHeaderBytes();
  if (verdict != HeaderScan::Verdict::kComplete) {
    if (StatusForScan(verdict) == 414) return Refuse(414, kUriTooLong);
    return Refuse(431, kHeaderTooLarge);
  }
  ParseHeader();
}

void Session::ParseHeader() {
  auto bytes = buffer_.data();
  std::string_view buffered(static_cast<const char*>(bytes.data()), bytes.size());
  parser_.emplace();
  ConfigureParser(*parser_, state_.options,
                  BodyLimitFor(scan_->RequestLine(buffered), state_.router, state_.options));
  beast::error_code ec;
  // The whole header block is buffered, so one call parses it.
  std::size_t used = parser_->put(asio::buffer(bytes.data(), scan_->BlockSize()), ec);
  buffer_.consume(used);
  // The block ended at a bare line feed the parser does not accept.
  if (ec == bhttp::error::need_more || (!ec && !parser_->is_header_done())) {
    return Refuse(400, kBadRequest);
  }
  if (ec) return OnReadError(ec);

  first_request_ = false;
  const auto& req = parser_->get();
  if (LiveFeed* feed = IsLiveUpgrade(req) ? state_.router.LiveFeedAt(req.target()) : nullptr) {
    if (!IsWebSocketKey(req[bhttp::field::sec_websocket_key])) return Refuse(400, kBadRequest);
    // The socket now belongs to the live session; this one only ends.
    StopTimer();
    closed_ = true;
    auto place = HoldPlace(state_, socket_.get_executor());
    return StartLiveSession(std::move(socket_), parser_->release(), *feed, state_.metrics,
                            state_.live_sessions, std::move(place));
  }
  if (beast::iequals(req[bhttp::field::expect], "100-continue") && req.version() >= 11 &&
      !parser_->is_done()) {
    interim_.emplace(bhttp::status::continue_, req.version());
    Arm(Phase::kWriting, state_.options.write_timeout);
    bhttp::async_write(socket_, *interim_,
                       [self = shared_from_this()](beast::error_code wec, std::size_t) {
                         self->interim_.reset();
                         if (wec) return self->Close();
                         self->StartBody();
                       });
    return;
  }
  StartBody();
}

void Session::StartBody() {
  if (parser_->is_done()) return Serve(parser_->release());
  Arm(Phase::kBody, state_.options.body_timeout);
  ReadBody();
}

void Session::ReadBody() {
  bhttp::async_read_some(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
}

void Session::OnBody(beast::error_code ec) {
  if (ec == asio::error::operation_aborted || timed_out_) return OnReadFailure(ec);
  if (ec) return OnReadError(ec);
  if (parser_->is_done()) return Serve(parser_->release());
  Arm(Phase::kBody, state_.options.body_timeout);  // progress: the time starts again
  ReadBody();
}

void Session::OnReadError(beast::error_code ec) {
  switch (StatusForReadError(ec)) {
    case 400:
      return Refuse(400, kBadRequest);
    case 413:
      return Refuse(413, kEntityTooLarge);
    case 431:
      return Refuse(431, kHeaderTooLarge);
    default:
      return Close();  // the peer went away, or the message was cut off
  }
}

void Session::Refuse(int status, std::string_view text) {
  Answer a;
  a.status = status;
  a.body = text;
  a.content_type = "text/plain; charset=utf-8";
  Write(std::move(a), false, false);
}

void Session::Serve(BeastRequest req) {
  busy_ = true;
  phase_ = Phase::kServing;
  Disarm();
  bool keep_alive = req.keep_alive();
  bool head = req.method() == bhttp::verb::head;
  auto parsed = ToRequest(std::move(req), client_address_);
  if (!parsed) return Refuse(400, kBadUriEscape);
  Request request = std::move(*parsed);
  request.client_address = ClientOf(request);

  auto dispatch = state_.router.Route(request);
  metrics::RequestProbe probe = state_.metrics.Begin(dispatch.route, request.method);
  if (dispatch.at_once) {
    std::optional<Answer> answer = RunChain(request, dispatch);
    probe.Finish(answer ? answer->status : 0);
    return Finish(std::move(answer), keep_alive, head);
  }

  if (state_.queued.load() >= state_.options.max_queued_requests) {
    Answer busy;
    busy.status = 503;
    busy.body = kServiceUnavailable;
    busy.content_type = "text/plain; charset=utf-8";
    busy.headers.push_back({"Retry-After", "1"});
    probe.Finish(busy.status);
    return Write(std::move(busy), keep_alive, head);
  }

  ++state_.in_flight;
  ++state_.queued;
  boost::asio::thread_pool& workers =
      dispatch.lane == Lane::kSlow ? *state_.slow_workers : *state_.workers;
  auto work = [self = shared_from_this(), request = std::move(request),
               dispatch = std::move(dispatch), keep_alive, head, probe]() mutable {
    --self->state_.queued;
    ++self->state_.running;
    std::optional<Answer> answer = RunChain(request, dispatch);
    --self->state_.running;
    try {
      asio::post(self->socket_.get_executor(),
                 [self, answer = std::move(answer), keep_alive, head, probe]() mutable {
                   --self->state_.in_flight;
                   probe.Finish(answer ? answer->status : 0);
                   self->Finish(std::move(answer), keep_alive, head);
                 });
    } catch (const std::exception& e) {
      logging::Printf(kLogAnswerNotHandedBack, self->client_address_, e.what());
    }
  };
  asio::post(workers, std::move(work));
}

void Session::Finish(std::optional<Answer> answer, bool keep_alive, bool head) {
  if (!answer) return Close();
  if (answer->pause.count() > 0 && !state_.stopping) {
    const auto pause = std::exchange(answer->pause, std::chrono::milliseconds(0));
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), pause);
    timer->async_wait([self = shared_from_this(), timer, answer = std::move(*answer), keep_alive,
                       head](boost::system::error_code) mutable {
      self->Write(std::move(answer), keep_alive, head);
    });
    return;
  }
  Write(std::move(*answer), keep_alive, head);
}

void Session::Write(Answer answer, bool keep_alive, bool head) {
  if (closed_) return;
  busy_ = true;
  if (answer.stream && !head) {
    bool close = !keep_alive || state_.stopping;
    return WriteStreamed(socket_, *state_.workers, state_.stream_budget, std::move(answer), !close,
                         state_.options.write_timeout,
                         [self = shared_from_this(), close](bool written) {
                           self->busy_ = false;
                           if (!written || close || self->state_.stopping) return self->Close();
                           self->ReadHeader();
                         });
  }
  close_after_write_ = !keep_alive || state_.stopping;
  try {
    response_.emplace();
    Response& res = *response_;
    res.version(11);
    res.result(static_cast<unsigned>(answer.status));
    for (auto& h : answer.headers) res.set(h.name, h.value);
    if (!answer.content_type.empty()) res.set(bhttp::field::content_type, answer.content_type);
    res.keep_alive(!close_after_write_);
    // A 304 has no body, and no length that would be taken for its own.
    if (answer.status != 304) res.content_length(answer.body.size());
    if (!head) res.body() = std::move(answer.body);
    serializer_.emplace(res);
  } catch (const std::exception& e) {
    // A header this server cannot send (too long, say): nothing half-written.
    logging::Printf(kLogAnswerNotWritten, client_address_, answer.status, e.what());
    return Close();
  }
  WriteSome();
}

void Session::WriteSome() {
  // Each step of progress earns the client a new write time-out.
  Arm(Phase::kWriting, state_.options.write_timeout);
  bhttp::async_write_some(
      socket_, *serializer_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnWritten(ec); });
}

void Session::OnWritten(beast::error_code ec) {
  if (ec) return Close();
  if (!serializer_->is_done()) return WriteSome();
  serializer_.reset();
  response_.reset();
  busy_ = false;
  if (close_after_write_ || state_.stopping) return Linger();
  ReadHeader();
}

void Session::Linger() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  if (phase_ != Phase::kLinger) {
    Arm(Phase::kLinger, kLingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    drain_ = std::make_unique<std::array<char, 4096>>();
  }
  socket_.async_read_some(asio::buffer(*drain_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->Close();
                            self->Linger();
                          });
}

}  // namespace http
