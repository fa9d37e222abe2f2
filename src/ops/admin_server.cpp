/*
 * Serves the health, readiness and metrics pages from one I/O thread that owns the acceptor and
 * the sessions. The accept loop gives each connection to a session, which reads a request, answers
 * it and reads again while the client keeps the connection alive. Only readiness leaves that
 * thread: the ping reports through a callback that posts back to it, racing a timer. Session state
 * therefore needs no lock. Listen() opens the acceptor and has to come before Start().
 */
#include "ops/admin_server.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "http/listener.hpp"
#include "ops/exposition.hpp"
#include "ops/process_stats.hpp"
#include "ops/readiness.hpp"

namespace ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(10);
constexpr auto kPingTimeout = std::chrono::seconds(1);
constexpr std::size_t kBodyLimit = 64 * 1024;

struct Sources {
  const metrics::HttpMetrics& http;
  db::ConnectionPool& pool;
  Readiness& readiness;
};

class AdminSession : public std::enable_shared_from_this<AdminSession> {
 public:
  AdminSession(tcp::socket socket, Sources sources)
      : stream_(std::move(socket)), sources_(sources), ping_timer_(stream_.get_executor()) {}

  // A Beast parser handles a single message, so each request gets a new one. buffer_ is kept
  // across requests because a read may already have taken in bytes of the next one.
  void Read() {
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->Close();
                        // The released request lives only until Serve() returns, so Serve() copies
                        // the two flags that the later answer needs.
                        self->Serve(self->parser_->release());
                      });
  }

 private:
  using Request = bhttp::request<bhttp::string_body>;

  void Serve(const Request& req) {
    keep_alive_ = req.keep_alive();
    head_ = req.method() == bhttp::verb::head;
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    bool known = target == "/healthz" || target == "/readyz" || target == "/metrics";
    // The path is checked before the method: POST /other gives 404, POST /metrics gives 405.
    if (!known) return Answer(404, "not found\n");
    if (req.method() != bhttp::verb::get && !head_) return Answer(405, "method not allowed\n");
    if (target == "/healthz") return Answer(200, "ok\n");
    if (target == "/metrics") {
      auto text = MetricsText(sources_.http.Take(), sources_.pool.Stats(), ReadProcessStats());
      return Answer(200, std::move(text), kExpositionContentType);
    }
    return Ready();
  }

  void Ready() {
    if (sources_.readiness.Draining()) return Answer(503, "draining\n");
    answered_ = false;
    ping_timer_.expires_after(kPingTimeout);
    ping_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->PingDone(false, "database ping timed out\n");
    });
    auto executor = stream_.get_executor();
    // The callback may run on another thread, so it touches no session state and only posts. The
    // executor is copied beforehand so that stream_ is not read from there.
    sources_.readiness.Ping([self = shared_from_this(), executor](bool ok) {
      asio::post(executor, [self, ok] { self->PingDone(ok, "database unreachable\n"); });
    });
  }

  // Called on the I/O thread with either the ping's result or the timeout. A drain outranks a good
  // ping, and `failure` is sent only when neither a drain nor a success decides the answer.
  void PingDone(bool ok, std::string_view failure) {
    if (answered_) return;
    answered_ = true;
    // The cancelled wait completes with an error code, which its handler in Ready() ignores.
    ping_timer_.cancel();
    // The drain may have begun while the ping ran.
    if (sources_.readiness.Draining()) return Answer(503, "draining\n");
    if (ok) return Answer(200, "ok\n");
    Answer(503, std::string(failure));
  }

  void Answer(unsigned status, std::string body,
              std::string_view content_type = "text/plain; charset=utf-8") {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(status);
    res->set(bhttp::field::content_type, content_type);
    res->set(bhttp::field::cache_control, "no-store");
    res->keep_alive(keep_alive_);
    // Set from the full text before the body is dropped for HEAD, so HEAD /healthz announces 3
    // bytes and sends none.
    res->content_length(body.size());
    if (!head_) res->body() = std::move(body);
    stream_.expires_after(kIdleTimeout);
    // async_write keeps only a reference to the response; the handler's copy of `res` keeps it
    // alive until the write ends.
    bhttp::async_write(stream_, *res,
                       [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
                         if (ec || !self->keep_alive_) return self->Close();
                         self->Read();
                       });
  }

  void Close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  Sources sources_;
  asio::steady_timer ping_timer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = false;
  bool head_ = false;
  bool answered_ = false;
};

}  // namespace

struct AdminServer::Impl {
  Impl(const metrics::HttpMetrics& http, db::ConnectionPool& pool, db::DataSource source)
      : readiness(std::make_unique<Readiness>(std::move(source))),
        sources{http, pool, *readiness},
        acceptor(io) {}

  // Keeps one accept pending and re-arms itself after each connection. Capturing plain `this`
  // relies on ~AdminServer joining the thread before Impl goes away.
  void Accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say: wait rather than spin on the failure.
        retry.expires_after(http::kAcceptRetryDelay);
        retry.async_wait([this](beast::error_code) { Accept(); });
        return;
      }
      std::make_shared<AdminSession>(std::move(socket), sources)->Read();
      Accept();
    });
  }

  // Declared before sources, which binds a reference to it. Reverse destruction would thus take it
  // after io, while its callbacks still need that context, so ~AdminServer resets it by hand.
  std::unique_ptr<Readiness> readiness;
  Sources sources;
  asio::io_context io{1};
  tcp::acceptor acceptor;
  asio::steady_timer retry{io};
  std::thread thread;
};

AdminServer::AdminServer(const metrics::HttpMetrics& http, db::ConnectionPool& pool,
                         db::DataSource source)
    : impl_(std::make_unique<Impl>(http, pool, std::move(source))) {}

AdminServer::~AdminServer() {
  // No session runs once the I/O thread is joined; the ping thread's last
  // callbacks then post to a stopped context, which still exists.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->readiness.reset();
}

common::Status AdminServer::Listen(const std::string& host, unsigned port) {
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (ec) {
    return common::Fail(fmt::format("listen tcp {}:{}: address: {}", host, port, ec.message()));
  }
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  return http::OpenListener(impl_->acceptor, endpoint, fmt::format("{}:{}", host, port));
}

std::string AdminServer::Address() const {
  beast::error_code ec;
  // Asks the socket instead of repeating Listen()'s arguments, so a port chosen by the system is
  // shown. An acceptor that is not open gives an empty string.
  auto endpoint = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

void AdminServer::Start() {
  // The first accept is queued before the thread starts, because run() returns at once when it has
  // no work. Call Start() once: assigning over a running std::thread terminates the process.
  impl_->Accept();
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

void AdminServer::BeginDrain() { impl_->readiness->BeginDrain(); }

}  // namespace ops
