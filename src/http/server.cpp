#include "http/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

#include "http/listener.hpp"
#include "http/session.hpp"
#include "http/texts.hpp"
#include "log/log.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept free beyond the client connections: the database pool,
// the listener, standard streams and the odd file.
constexpr std::size_t kSpareDescriptors = 64;

// Connections taken from the backlog in one go; see AcceptWaiting.
constexpr std::size_t kAcceptBatch = 256;

// The connection cap: as asked, but never so many that the descriptors for
// the database connections run out.
std::size_t ConnectionCap(const ServerOptions& options) {
  std::size_t cap = std::max<std::size_t>(options.max_connections, 1);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::size_t reserved = kSpareDescriptors + options.workers + options.slow_workers;
    std::size_t room = limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 1;
    cap = std::min(cap, room);
  }
  return cap;
}

}  // namespace

// Members are declared so that they are destroyed in a safe order: jobs
// still queued for the workers hold sessions whose sockets belong to the
// io_context, so the pool goes first, then the io_context with the handlers
// it still holds, and last the state every session unregisters from.
struct Server::Impl {
  Impl(const Router& router, const ServerOptions& options)
      : counts(options.metrics != nullptr ? *options.metrics : own_counts),
        state(router, options, counts),
        workers(options.workers == 0 ? 1 : options.workers),
        slow_workers(std::max(options.slow_workers, 1U)),
        acceptor(io),
        signals(io, SIGINT, SIGTERM),
        retry(io),
        drain(io),
        max_connections(ConnectionCap(options)) {
    state.workers = &workers;
    state.slow_workers = options.slow_workers > 0 ? &slow_workers : &workers;
    std::vector<metrics::RouteLabel> labels;
    for (auto& route : router.Routes()) labels.push_back({route.method, route.pattern});
    counts.SetRoutes(std::move(labels));
    state.session_ended = [this] {
      if (accept_paused && !state.stopping) {
        accept_paused = false;
        Accept();
      }
    };
  }

  ~Impl() {
    state.stopping = true;
    // Answers waiting for room hold timers of the io_context: they go first.
    state.stream_budget.Clear();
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
    if (state.stopping) return;
    if (state.OpenConnections() >= max_connections) {
      // Over the cap new connections wait in the listen backlog; the next
      // connection to end (a WebSocket too) resumes accepting.
      accept_paused = true;
      return;
    }
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || state.stopping) return;
      if (ec) {
        // Out of descriptors or a transient failure: try again shortly.
        retry.expires_after(kAcceptRetryDelay);
        retry.async_wait([this](boost::system::error_code) { Accept(); });
        return;
      }
      std::make_shared<Session>(std::move(socket), state)->Start();
      AcceptWaiting();
      Accept();
    });
  }

  // Takes the connections already waiting in the backlog at once. Accepting
  // them one completion at a time would put each behind every other handler
  // ready on the I/O thread: a burst of a thousand new connections would
  // then wait a whole second for the last to be taken.
  void AcceptWaiting() {
    for (std::size_t i = 0; i < kAcceptBatch && state.OpenConnections() < max_connections; ++i) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // would_block: the backlog is empty; any other failure is left to
      // the asynchronous accept, which retries.
      if (ec) return;
      std::make_shared<Session>(std::move(socket), state)->Start();
    }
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
    CloseLiveConnections(state.live_sessions);
    deadline = std::chrono::steady_clock::now() + state.options.drain_timeout;
    drain.cancel();
    WaitDrained();
  }

  void WaitDrained() {
    if ((state.in_flight == 0 && state.sessions.empty() && state.live_sessions.empty()) ||
        std::chrono::steady_clock::now() >= deadline) {
      io.stop();
      return;
    }
    drain.expires_after(std::chrono::milliseconds(10));
    drain.async_wait([this](boost::system::error_code) { WaitDrained(); });
  }

  // Runs the I/O thread. A fault that escapes a handler ends only the
  // connection whose handler it was (its operation is gone, and with it the
  // session's last owner); the loop goes on.
  void RunLoop() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        logging::Printf(kLogConnectionFault, e.what());
      } catch (...) {
        logging::Print(kLogConnectionUnknownFault);
      }
    }
  }

  metrics::HttpMetrics own_counts;
  metrics::HttpMetrics& counts;
  ServerState state;
  asio::io_context io{1};
  asio::thread_pool workers;
  asio::thread_pool slow_workers;
  tcp::acceptor acceptor;
  asio::signal_set signals;
  asio::steady_timer retry;
  asio::steady_timer drain;
  std::chrono::steady_clock::time_point deadline;
  std::size_t max_connections;
  bool accept_paused = false;
  bool draining = false;
};

Server::Server(const Router& router, const ServerOptions& options)
    : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() {
  impl_->workers.stop();
  impl_->slow_workers.stop();
  if (impl_->state.running.load() > 0) {
    // The drain time-out has passed and a worker is still blocked (on a hung
    // database, say). The promise is to stop in time, so the process ends
    // here rather than wait for it; nothing more will be answered anyway.
    logging::PrintAndExit(fmt::format(kLogStoppingUnfinished, impl_->state.running.load()), 0);
  }
  impl_->workers.join();
  impl_->slow_workers.join();
}

common::Status Server::Listen(long long port) {
  if (port < 0 || port > 65535) {
    return common::Fail(fmt::format("listen tcp: address {}: invalid port", port));
  }
  tcp::endpoint endpoint(tcp::v6(), static_cast<unsigned short>(port));
  if (auto opened = OpenListener(impl_->acceptor, endpoint, fmt::format(":{}", port)); !opened) {
    return opened;
  }
  boost::system::error_code ec;
  // Lets AcceptWaiting find the backlog empty instead of blocking.
  impl_->acceptor.non_blocking(true, ec);
  if (ec) return common::Fail(fmt::format("listen tcp :{}: listen: {}", port, ec.message()));
  return {};
}

void Server::Run() {
  impl_->WaitSignal();
  impl_->Accept();
  impl_->RunLoop();
}

void Server::Stop() {
  asio::post(impl_->io, [this] { impl_->BeginStop(); });
}

}  // namespace http
