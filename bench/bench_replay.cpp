// Replay benchmark client for bench/replay.
//
//   bench_replay <port> <events> <resumers> <seconds>
//
// Database and token key come from DB_* and TOKEN_KEY, as for the server.
// It stores a group of <resumers> + 2 accounts and fills its chat with
// <events> events (copies of one real message event, written straight into
// the table in steps of 10,000), and a direct chat between two bystanders.
// Then:
// - one client resumes from 0 on an idle server: the time to its "ready"
//   and to its first event;
// - a bystander posts 20 messages a second to the other, first alone for 2
//   seconds, then while <resumers> clients of the group resume from 0 at
//   once, for at most <seconds> seconds: the post-to-event latencies of
//   both periods, and how many replayed events the resumers read.
// Prints one "name: value" line per figure.
#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/identifier.hpp"
#include "auth/token.hpp"
#include "bench_support.hpp"
#include "db/database.hpp"
#include "store/store.hpp"

namespace {

using bench::Env;
using bench::Percentile;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A blocking WebSocket client with a read time-out.
struct Ws {
  Ws(int port, const std::string& token, const std::string& target) : ws(io) {
    ws.next_layer().connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(bhttp::field::authorization, "Bearer " + token);
    }));
    ws.handshake("127.0.0.1", target);
  }
  // The next frame, or empty after `ms` or at the end.
  std::string Next(int ms) {
    std::string out;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      done = true;
      if (!ec) out = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
    });
    io.restart();
    io.run_for(std::chrono::milliseconds(ms));
    if (!done) {
      beast::get_lowest_layer(ws).cancel();
      io.restart();
      io.run();
    }
    return out;
  }
  asio::io_context io;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
};

bool Post(tcp::socket& socket, beast::flat_buffer& buf, const std::string& token,
          const std::string& chat, const std::string& content) {
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/send/message", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set(bhttp::field::authorization, token);
  req.set(bhttp::field::content_type, "application/json");
  req.body() = R"({"chatID":")" + chat + R"(","content":")" + content + "\"}";
  req.prepare_payload();
  beast::error_code ec;
  bhttp::write(socket, req, ec);
  bhttp::response<bhttp::string_body> res;
  if (!ec) bhttp::read(socket, buf, res, ec);
  return !ec && res.result_int() == 200;
}

// Copies event `model` `count` times after the newest, as one writer would.
bool Fill(db::Session& s, std::int64_t model, std::int64_t count) {
  constexpr std::int64_t kStep = 10000;
  for (std::int64_t done = 0; done < count; done += kStep) {
    std::int64_t n = std::min(kStep, count - done);
    auto written = s.Transaction([&]() -> common::Status {
      auto last = s.Query("SELECT `last` FROM `event_sequence` FOR UPDATE", {});
      if (!last) return std::unexpected(last.error());
      std::int64_t base = last->front().Int(0);
      auto ins = s.Exec(
          "INSERT INTO `events` (`seq`,`type`,`chat_id`,`payload`,`created_time`) "
          "SELECT ? + q.`seq`, e.`type`, e.`chat_id`, e.`payload`, e.`created_time` "
          "FROM `events` e JOIN `seq_1_to_10000` q WHERE e.`seq` = ? AND q.`seq` <= ?",
          {base, model, n});
      if (!ins) return std::unexpected(ins.error());
      auto up = s.Exec("UPDATE `event_sequence` SET `last` = ?", {base + n});
      if (!up) return std::unexpected(up.error());
      return {};
    });
    if (!written) {
      std::fprintf(stderr, "cannot fill: %s\n", written.error().Text().c_str());
      return false;
    }
  }
  return true;
}

struct Accounts {
  std::vector<std::string> tokens;  // group members first, then two bystanders
  std::string group, direct;
};

std::optional<Accounts> MakeAccounts(store::Store& store, int members) {
  auth::IdGenerator ids;
  const auth::TokenKey key(Env("TOKEN_KEY", ""));
  std::string run = auth::IdText(ids.Next()).substr(12);
  Accounts out;
  std::vector<store::UserTable> group, pair;
  for (int i = 0; i < members + 2; ++i) {
    store::User u;
    u.id = ids.Next();
    u.username = "rpb" + run + "_" + std::to_string(i);
    u.password = "x";
    u.email = "bench@example.com";
    u.created_time = common::Now();
    if (!store.CreateUser(u)) return std::nullopt;
    out.tokens.push_back(*auth::CreateJWTToken(auth::IdText(u.id), key));
    (i < members ? group : pair).push_back(store::ConvertUserToUserTable(u));
  }
  auto g = store.NewChat("large", store::Group, group, ids);
  auto d = store.NewChat("pair", store::Group, pair, ids);
  if (!g || !d) return std::nullopt;
  out.group = *g;
  out.direct = *d;
  return out;
}

// A resume from 0 on an idle server: the time to "ready" and to the first
// replayed event.
void TimeFirstEvent(int port, const std::string& token) {
  auto start = Clock::now();
  Ws one(port, token, "/ws?since=0");
  std::string ready = one.Next(60000);
  auto at_ready = Clock::now();
  std::string first = one.Next(60000);
  std::printf("resume_from_0_ready_ms: %.1f\n", Ms(at_ready - start));
  const bool resync = first.find(R"("type":"resync")") != std::string::npos;
  std::printf("resume_from_0_first_event_ms: %.1f%s\n", Ms(Clock::now() - start),
              first.empty() ? " (nothing came!)"
              : resync      ? " (resync, no replay!)"
                            : "");
  std::fprintf(stderr, "first frame after ready: %.80s\n", first.c_str());
}

// The bystander's latency alone, then while the resumers replay from 0.
void Storm(int port, const Accounts& accounts, tcp::socket& socket, beast::flat_buffer& buf,
           std::int64_t events, int resumers, int seconds) {
  const auto& tokens = accounts.tokens;
  const std::string& poster = tokens[tokens.size() - 2];
  Ws watcher(port, tokens.back(), "/ws");
  watcher.Next(5000);  // ready
  std::atomic<std::int64_t> replayed{0};
  std::vector<double> quiet, busy;
  // A post every 50 ms, each timed until its frame is read.
  auto measure = [&](std::vector<double>& into, Clock::time_point until) {
    for (int n = 0; Clock::now() < until; ++n) {
      auto sent = Clock::now();
      if (!Post(socket, buf, poster, accounts.direct, "b" + std::to_string(n))) break;
      if (watcher.Next(10000).empty()) break;
      into.push_back(Ms(Clock::now() - sent));
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(50));
    }
  };
  measure(quiet, Clock::now() + std::chrono::seconds(2));
  auto storm_end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> readers;
  for (int i = 1; i <= resumers; ++i) {
    readers.emplace_back([&, i] {
      Ws r(port, tokens[static_cast<std::size_t>(i)], "/ws?since=0");
      while (Clock::now() < storm_end && replayed.load() < (events + 2) * resumers) {
        if (r.Next(1000).empty()) break;
        ++replayed;
      }
    });
  }
  measure(busy, storm_end);
  for (auto& t : readers) t.join();
  std::printf("bystander_quiet_p50_ms: %.1f\n", Percentile(quiet, 0.5));
  std::printf("bystander_quiet_p99_ms: %.1f\n", Percentile(quiet, 0.99));
  std::printf("bystander_during_resumes_posts: %zu\n", busy.size());
  std::printf("bystander_during_resumes_p50_ms: %.1f\n", Percentile(busy, 0.5));
  std::printf("bystander_during_resumes_p99_ms: %.1f\n", Percentile(busy, 0.99));
  std::printf("replayed_frames_read: %lld of %lld\n", static_cast<long long>(replayed.load()),
              static_cast<long long>((events + 2) * resumers));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_replay <port> <events> <resumers> <seconds>\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::int64_t events = std::atoll(argv[2]);
  const int resumers = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  db::DataSource source{
      Env("DB_HOST", "127.0.0.1"), static_cast<unsigned>(std::atoi(Env("DB_PORT", "3306").c_str())),
      Env("DB_USER", "root"),      Env("DB_PASSWORD", ""),
      Env("DB_NAME", "messenger"), 1};
  db::Database database(source);
  auto session = database.NewSession();
  store::Store store(session);
  auto accounts = MakeAccounts(store, resumers + 1);
  if (!accounts) {
    std::fprintf(stderr, "cannot store the accounts\n");
    return 1;
  }
  const auto& tokens = accounts->tokens;

  asio::io_context pio;
  tcp::socket socket(pio);
  socket.connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  beast::flat_buffer buf;
  if (!Post(socket, buf, tokens[0], accounts->group, "filler")) return 1;
  auto model = session.Query("SELECT MAX(`seq`) FROM `events`", {});
  auto fill_start = Clock::now();
  if (!model || !Fill(session, model->front().Int(0), events)) return 1;
  std::printf("events_in_large_chat: %lld (written in %.1f s)\n", static_cast<long long>(events),
              Ms(Clock::now() - fill_start) / 1000);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the live path reads past them

  TimeFirstEvent(port, tokens[0]);
  Storm(port, *accounts, socket, buf, events, resumers, seconds);
  return 0;
}
