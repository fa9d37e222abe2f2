// Live delivery benchmark client for bench/delivery.
//
//   bench_delivery <port1> <port2> <clients> <group> <rate> <seconds> <pid1> <pid2>
//
// Database and token key come from DB_HOST, DB_PORT, DB_USER, DB_PASSWORD,
// DB_NAME and TOKEN_KEY, as for the server. It stores <clients> accounts
// straight through the store (registration would spend minutes on password
// digests), puts the first <group> of them in one group, signs their tokens,
// connects every account's WebSocket client (alternately to the two server
// processes, which may be one and the same) and waits for all "ready"
// frames. Then it posts to the group at <rate> messages per second for
// <seconds> seconds, through both processes, each message carrying its
// number. Latency is measured from the
// moment a post is sent until the frame with its number is read. Prints one
// "name: value" line per figure.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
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

// Returns the resident set size in KiB, taken from the VmRSS line of /proc. atol skips the blanks
// after the six-character label and stops at the unit. A process that is gone or can't be read
// gives 0, not an error.
long ResidentKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Every post's send time, by message number; read by the receiving thread.
struct Sent {
  explicit Sent(std::size_t n) : at(n) {}
  // Sized once and never resized, because atomics can't be moved. Posters store into it while the
  // receiving thread loads from it.
  std::vector<std::atomic<std::int64_t>> at;  // nanoseconds of Clock, 0 = not yet
};

// One WebSocket connection run by callbacks: connect, handshake, then a read that starts the next
// one. Each pending handler holds a shared_ptr, so the client lives as long as its chain; an error
// ends the chain silently. All clients share the lists and counters by reference, and latencies
// and received have no lock, so only one thread at a time may run the io_context.
struct Client : std::enable_shared_from_this<Client> {
  Client(asio::io_context& io, std::string bearer, bool in_group, Sent& sent_at,
         std::vector<double>& latency_list, std::atomic<int>& ready_count,
         std::int64_t& received_count)
      : ws(io),
        token(std::move(bearer)),
        member(in_group),
        sent(sent_at),
        latencies(latency_list),
        ready(ready_count),
        received(received_count) {}

  void Start(tcp::endpoint endpoint) {
    ws.next_layer().async_connect(endpoint, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Must be set before the handshake, since the decorator edits the upgrade request.
      self->ws.set_option(
          websocket::stream_base::decorator([t = self->token](websocket::request_type& req) {
            req.set(bhttp::field::authorization, "Bearer " + t);
          }));
      self->ws.async_handshake("127.0.0.1", "/ws", [self](beast::error_code hec) {
        if (!hec) self->Read();
      });
    });
  }

  // Beast allows one outstanding read per stream, so the next read starts only after OnFrame has
  // emptied the buffer.
  void Read() {
    ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->OnFrame();
      self->Read();
    });
  }

  void OnFrame() {
    // Taken before the text is searched, so parsing doesn't add to the latency.
    auto now = Clock::now().time_since_epoch().count();
    std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (text.find("\"type\":\"ready\"") != std::string_view::npos) {
      ++ready;
    } else if (auto at = text.find("\"Content\":\"n"); at != std::string_view::npos) {
      std::size_t number = 0;
      // 12 is the length of the marker with its n, so "Content":"n417" parses as 417, stopping at
      // the closing quote.
      const char* start = text.data() + at + 12;
      std::from_chars(start, text.data() + text.size(), number);
      if (number < sent.at.size()) {
        auto posted = sent.at[number].load();
        // Nanoseconds to milliseconds: a difference of 2,500,000 gives 2.5. A number without a
        // send time still counts as received but gives no latency.
        if (posted != 0) latencies.push_back(static_cast<double>(now - posted) / 1e6);
        ++received;
      }
    }
    // Without this the next frame would be appended to this one.
    buffer.consume(buffer.size());
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  std::string token;
  bool member;
  Sent& sent;
  std::vector<double>& latencies;
  std::atomic<int>& ready;
  std::int64_t& received;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fprintf(stderr,
                 "usage: bench_delivery <port1> <port2> <clients> <group> <rate> <seconds> "
                 "<pid1> <pid2>\n");
    return 2;
  }
  const int ports[2] = {std::atoi(argv[1]), std::atoi(argv[2])};
  const int clients = std::atoi(argv[3]);
  // Capped so that the expected deliveries never count members that don't exist.
  const int group = std::min(std::atoi(argv[4]), clients);
  const int rate = std::atoi(argv[5]);
  const int seconds = std::atoi(argv[6]);
  const long pids[2] = {std::atol(argv[7]), std::atol(argv[8])};

  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  db::DataSource source{
      Env("DB_HOST", "127.0.0.1"), static_cast<unsigned>(std::atoi(Env("DB_PORT", "3306").c_str())),
      Env("DB_USER", "root"),      Env("DB_PASSWORD", ""),
      Env("DB_NAME", "messenger"), 1};
  db::Database database(source);
  auto session = database.NewSession();
  store::Store store(session);
  auth::IdGenerator ids;
  const auth::TokenKey key(Env("TOKEN_KEY", ""));
  std::vector<std::string> tokens;
  std::vector<store::UserTable> members;
  std::string run = auth::IdText(ids.Next()).substr(12);
  for (int i = 0; i < clients; ++i) {
    store::User u;
    u.id = ids.Next();
    u.username = "wsb" + run + "_" + std::to_string(i);
    // No digest is needed, as these accounts only ever present signed tokens.
    u.password = "x";
    u.email = "bench@example.com";
    u.created_time = common::Now();
    if (auto made = store.CreateUser(u); !made) {
      std::fprintf(stderr, "cannot store account: %s\n", made.error().Text().c_str());
      return 1;
    }
    // tokens[i] belongs to account i; client i uses the same index, and tokens[0] later signs the
    // posts.
    tokens.push_back(*auth::CreateJWTToken(auth::IdText(u.id), key));
    if (i < group) members.push_back(store::ConvertUserToUserTable(u));
  }
  auto chat = store.NewChat("busy", store::Group, members, ids);
  if (!chat) {
    std::fprintf(stderr, "cannot make the group: %s\n", chat.error().Text().c_str());
    return 1;
  }
  session.Release();

  // The baseline comes after the accounts are stored and before any client connects, so the
  // difference covers the connections alone.
  long rss_before[2] = {ResidentKiB(pids[0]), ResidentKiB(pids[1])};
  // With a rate of 50 for 10 seconds this is 500 posts, numbered 0 to 499.
  const std::size_t total_posts =
      static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
  Sent sent(total_posts);
  std::vector<double> latencies;
  // One sample per post and member, so the list needn't reallocate while latencies are being
  // measured.
  latencies.reserve(total_posts * static_cast<std::size_t>(group));
  std::atomic<int> ready{0};
  std::int64_t received = 0;
  // Declared after everything the clients refer to, so it is destroyed first, along with pending
  // handlers that still own clients.
  asio::io_context io;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    auto c = std::make_shared<Client>(io, tokens[static_cast<std::size_t>(i)], i < group, sent,
                                      latencies, ready, received);
    // Only queues the connect; nothing happens until io runs below.
    c->Start(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(ports[i % 2])));
    all.push_back(c);
  }
  auto setup_deadline = Clock::now() + std::chrono::minutes(3);
  // Runs in short slices to recheck the count. A client that failed never becomes ready, so the
  // loop then lasts until the deadline and the run goes on with fewer clients.
  while (ready < clients && Clock::now() < setup_deadline) {
    io.run_for(std::chrono::milliseconds(100));
  }
  std::printf("connected_clients: %d\n", ready.load());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long rss_after[2] = {ResidentKiB(pids[0]), ResidentKiB(pids[1])};
  // The same process may serve both ports; it then counts once.
  const int processes = pids[0] == pids[1] ? 1 : 2;
  long added_kib = 0;
  for (int i = 0; i < processes; ++i) added_kib += rss_after[i] - rss_before[i];
  // max avoids a division by zero when no client got ready. For example, 51,200 KiB over 1,000
  // clients is 52,429 bytes each.
  double per_connection = static_cast<double>(added_kib) * 1024.0 / std::max(1, ready.load());
  std::printf("resident_bytes_per_connection: %.0f\n", per_connection);
  std::printf("resident_kib_before_connect: %ld %ld\n", rss_before[0], rss_before[1]);
  std::printf("resident_kib_after_connect: %ld %ld\n", rss_after[0], rss_after[1]);
  std::printf("resident_mb_added_by_connections: %.1f\n", static_cast<double>(added_kib) / 1024.0);

  // Posters: four threads, each with a keep-alive connection, together at
  // the steady rate; message n is sent at start + n / rate.
  std::atomic<bool> reading{true};
  // From here on only this thread runs io, which is why the clients' plain counter and list need
  // no lock.
  std::thread receiver([&] {
    while (reading) io.run_for(std::chrono::milliseconds(50));
  });
  const std::string& sender = tokens[0];
  // Lies slightly ahead so the posters have time to connect before message 0 is due.
  auto start = Clock::now() + std::chrono::milliseconds(200);
  constexpr int kPosters = 4;
  std::atomic<int> failed{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      asio::io_context pio;
      tcp::socket socket(pio);
      beast::error_code ec;
      socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(ports[p % 2])),
                     ec);
      beast::flat_buffer buf;
      // Poster 1 sends 1, 5, 9 and so on, so the four together send each number exactly once.
      for (std::size_t n = static_cast<std::size_t>(p); n < total_posts; n += kPosters) {
        // Due times come from n, not from the previous send, so delays don't add up: at 50 per
        // second message 7 is due 140 ms after start. A poster that is late sends without sleeping
        // until it has caught up.
        std::this_thread::sleep_until(
            start + std::chrono::microseconds(static_cast<long>(n) * 1000000 / rate));
        bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/send/message", 11};
        req.set(bhttp::field::host, "127.0.0.1");
        req.set(bhttp::field::authorization, sender);
        req.set(bhttp::field::content_type, "application/json");
        // The n before the number is part of the marker that OnFrame looks for.
        req.body() = R"({"chatID":")" + *chat + R"(","content":"n)" + std::to_string(n) + "\"}";
        // Sets Content-Length from the body, so it must follow the assignment above.
        req.prepare_payload();
        // Stored before the write, so a frame can't arrive ahead of its send time. It is the
        // actual send time, not the due time, so a poster's lateness isn't part of the latency.
        sent.at[n] = Clock::now().time_since_epoch().count();
        bhttp::write(socket, req, ec);
        bhttp::response<bhttp::string_body> res;
        // The answer is read before the next post, so each poster has at most one request under
        // way.
        if (!ec) bhttp::read(socket, buf, res, ec);
        if (ec || res.result_int() != 200) ++failed;
      }
    });
  }
  for (auto& t : posters) t.join();
  // Taken before the wait below, so those two seconds don't lower the delivery rate.
  auto posted_at = Clock::now();
  // Let the last frames arrive.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  reading = false;
  // Must come before received and latencies are read, since the join is what makes the receiver's
  // plain writes visible here.
  receiver.join();
  double window = std::chrono::duration<double>(posted_at - start).count();
  // Every member should get every post, the sender included: 500 posts to a group of 100 make
  // 50,000.
  std::int64_t expected = static_cast<std::int64_t>(total_posts) * group;
  std::printf("posts: %zu (failed %d)\n", total_posts, failed.load());
  std::printf("deliveries: %lld of %lld\n", static_cast<long long>(received),
              static_cast<long long>(expected));
  std::printf("deliveries_per_second: %.0f\n", static_cast<double>(received) / window);
  std::printf("latency_p50_ms: %.1f\n", Percentile(latencies, 0.50));
  std::printf("latency_p99_ms: %.1f\n", Percentile(latencies, 0.99));
  return 0;
}
