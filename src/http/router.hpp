// The route table and request dispatch.
//
// Routes match by exact method and by path segments: static segments match
// exactly (letter case counts) and a ":name" segment matches one non-empty
// segment, whose decoded text becomes the parameter. A request that matches
// no route is redirected when the same path with one trailing slash added or
// removed is a route of its method (301 for GET, 307 otherwise; never for
// CONNECT or "/"); otherwise it runs the fallback chain and gets 404. The
// redirect's Location carries only the path and query of the target, never
// a scheme or host, so it cannot send a client elsewhere.
//
// A route may take a smaller body than the server's limit, and may be marked
// slow: its handler can wait long on something other than the database (a
// password hash), so it runs on workers of its own and never keeps the
// others from the requests that only need the database. A middleware may
// come with a test that tells, from the request alone, that it will answer
// at once without waiting on anything (a request with no usable token, say);
// such requests are dispatched as `at_once` and served without queueing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"
#include "http/live_feed.hpp"

namespace http {

using Handler = std::function<void(Context&)>;
// True when the middleware will end this request without waiting on anything.
using SettlesAtOnce = std::function<bool(const Context&)>;

// Which workers run a route's chain.
enum class Lane { kQuick, kSlow };

// Decodes percent escapes; empty optional when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

class Router {
 public:
  // Handlers added with Use run before the handlers of every route added
  // after that call (except one added with AddWithoutMiddleware), and before
  // the not-found answer.
  void Use(Handler middleware, SettlesAtOnce settles = {});
  // `max_body` 0: the server's limit.
  void Add(std::string_view method, std::string_view pattern, Handler handler,
           std::size_t max_body = 0, Lane lane = Lane::kQuick);
  // A route whose handler does the work of the middleware itself, so as to
  // merge it with its own (one database read instead of two): no middleware
  // runs before it. `settles` tells, as a middleware's test does, when the
  // handler will answer at once.
  void AddWithoutMiddleware(std::string_view method, std::string_view pattern, Handler handler,
                            SettlesAtOnce settles);
  // The body limit of the route for `method` and the decoded `path`; 0 when
  // it has none of its own or no route matches.
  std::size_t BodyLimit(std::string_view method, std::string_view path) const;
  // A route for every decoded path that starts with `prefix` (which ends
  // in "/"); the handler reads the rest from the request's raw target.
  // `method` "*" takes every method no route added before it takes.
  void AddPrefix(std::string_view method, std::string_view prefix, Handler handler);
  // The live feed, served at `path` to GET requests that ask for a WebSocket
  // upgrade; the connection then belongs to the feed, and no middleware runs
  // (the feed checks the token itself). Other requests to `path` are routed
  // as if it were not in the table. `feed` must outlive the router's use.
  void AddLiveFeed(std::string_view path, LiveFeed& feed);
  // The feed added for the path of `target` (its query is ignored), or null.
  LiveFeed* LiveFeedAt(std::string_view target) const;

  // Where a request goes: either `redirect` is set and nothing runs, or
  // `chain` runs, which is the matched route's middleware and handler (with
  // `params` from its ":name" segments and `route` its index) or, with
  // `not_found`, the middleware alone before the 404.
  struct Dispatch {
    std::optional<Answer> redirect;
    std::vector<const Handler*> chain;  // middleware then handler, or the middleware alone
    std::vector<std::pair<std::string, std::string>> params;
    bool not_found = false;  // the chain is the fallback; answer 404 if it lets the request on
    bool at_once = false;    // answered without waiting: a redirect or a settled middleware
    int route = -1;          // index of the matched route in Routes(); -1 when none matched
    Lane lane = Lane::kQuick;
  };
  // Pure lookup: no handler runs here.
  Dispatch Route(const Request& request) const;

  // Runs the dispatched chain and returns the answer.
  static Answer Run(const Request& request, const Dispatch& dispatch);

  struct RouteName {
    std::string method;
    std::string pattern;
  };
  // The routes in the order they were added.
  std::vector<RouteName> Routes() const;

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    std::string prefix;  // set for a prefix route, which has no segments
    std::vector<const Handler*> chain;
    std::vector<const SettlesAtOnce*> tests;  // of the chain's middleware
    std::size_t max_body = 0;
    Lane lane = Lane::kQuick;
  };
  bool SettledAtOnce(const Request& request, const std::vector<const SettlesAtOnce*>& tests) const;
  bool Matches(const Entry& route, const std::vector<std::string_view>& segments,
               std::vector<std::pair<std::string, std::string>>* params) const;
  const Entry* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<const Handler*> middleware_;
  std::vector<std::unique_ptr<SettlesAtOnce>> test_storage_;
  std::vector<const SettlesAtOnce*> tests_;
  std::vector<Entry> routes_;
  std::vector<std::pair<std::string, LiveFeed*>> feeds_;
};

}  // namespace http
