#include "http/server.hpp"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <vector>

#include "http/session.hpp"
#include "log/log.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Server::Impl {
  Impl(const Router& router, ServerOptions options)
      : workers(options.workers == 0 ? 1 : options.workers),
        counts(options.metrics != nullptr ? *options.metrics : own_counts),
        state{router, options, workers, counts, false, 0, {}},
        acceptor(io),
        signals(io, SIGINT, SIGTERM),
        retry(io),
        drain(io) {
    std::vector<metrics::RouteLabel> labels;
    for (auto& route : router.Routes()) labels.push_back({route.method, route.pattern});
    counts.SetRoutes(std::move(labels));
  }

  void WaitSignal() {
    signals.async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      if (draining || state.options.drain_delay.count() <= 0) return BeginStop();
      // Still serving, but no longer ready; the next signal stops at once.
      draining = true;
      if (state.options.on_drain) state.options.on_drain();
      drain.expires_after(state.options.drain_delay);
      drain.async_wait([this](boost::system::error_code wec) {
        if (!wec) BeginStop();
      });
      WaitSignal();
    });
  }

  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || state.stopping) return;
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly.
        retry.expires_after(std::chrono::milliseconds(50));
        retry.async_wait([this](boost::system::error_code) { Accept(); });
        return;
      }
      std::make_shared<Session>(std::move(socket), state)->Start();
      Accept();
    });
  }

  void BeginStop() {
    if (state.stopping) return;
    if (!draining && state.options.on_drain) state.options.on_drain();
    draining = true;
    state.stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    signals.cancel(ignored);
    std::vector<Session*> open(state.sessions.begin(), state.sessions.end());
    for (Session* s : open) s->CloseIfIdle();
    deadline = std::chrono::steady_clock::now() + state.options.drain_timeout;
    drain.cancel();
    WaitDrained();
  }

  void WaitDrained() {
    if ((state.in_flight == 0 && state.sessions.empty()) ||
        std::chrono::steady_clock::now() >= deadline) {
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(10));
    drain.async_wait([this](boost::system::error_code) { WaitDrained(); });
  }

  asio::io_context io{1};
  asio::thread_pool workers;
  metrics::HttpMetrics own_counts;
  metrics::HttpMetrics& counts;
  ServerState state;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer retry;
  asio::steady_timer drain;
  std::chrono::steady_clock::time_point deadline;
  bool draining = false;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  impl_->workers.stop();
  impl_->workers.join();
}

common::Status Server::Listen(long long port) {
  if (port < 0 || port > 65535) {
    return common::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  }
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return common::Fail(fmt::format("listen tcp :{}: {}: {}", port, op, ec.message()));
  };
  boost::system::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (ec) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  } else {
    impl_->acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl_->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

void Server::Run() {
  impl_->WaitSignal();
  impl_->Accept();
  impl_->io.run();
}

void Server::Stop() {
  asio::post(impl_->io, [this] { impl_->BeginStop(); });
}

}  // namespace http
