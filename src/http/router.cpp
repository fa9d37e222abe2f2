/*
 * Keeps the route table and chooses the handlers that answer a request. The registration methods
 * own handlers and tests through unique_ptr and give each route plain pointers to them; a route
 * copies the middleware list as it stands, so the order of Use and Add calls matters. Route looks
 * a request up and fills a Dispatch, and Run then executes it. A Dispatch points at handlers the
 * router owns, so the router must outlive it.
 */
#include "http/router.hpp"

#include <memory>

#include "http/request_reader.hpp"

namespace http {
namespace {

// Yields at least one segment, and a trailing slash adds an empty one: "/" gives {""}, "/a" gives
// {"a"} and "/a/" gives {"a", ""}. That difference in count is what keeps "/a" and "/a/" apart as
// routes. The views point into `path`.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present: "%4" fails here, while "%41" passes and becomes 4 * 16 + 1 =
    // 65, the letter A.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

void Router::Use(Handler middleware, SettlesAtOnce settles) {
  // The handler lives in its own allocation, so pointers already copied into chains stay valid
  // when handlers_ grows.
  handlers_.push_back(std::make_unique<Handler>(std::move(middleware)));
  middleware_.push_back(handlers_.back().get());
  if (settles) {
    test_storage_.push_back(std::make_unique<SettlesAtOnce>(std::move(settles)));
    tests_.push_back(test_storage_.back().get());
  }
}

void Router::Add(std::string_view method, std::string_view pattern, Handler handler,
                 std::size_t max_body, Lane lane) {
  handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
  Entry route;
  route.method = method;
  route.pattern = pattern;
  for (auto seg : Split(pattern)) route.segments.emplace_back(seg);
  // A copy, not a reference: middleware added later does not reach this route.
  route.chain = middleware_;
  route.chain.push_back(handlers_.back().get());
  route.tests = tests_;
  route.max_body = max_body;
  route.lane = lane;
  routes_.push_back(std::move(route));
}

void Router::AddWithoutMiddleware(std::string_view method, std::string_view pattern,
                                  Handler handler, SettlesAtOnce settles) {
  Add(method, pattern, std::move(handler));
  Entry& route = routes_.back();
  // Add has just given the route the current middleware and its tests; both are replaced, leaving
  // the handler alone in the chain.
  route.chain = {handlers_.back().get()};
  route.tests.clear();
  if (settles) {
    // The test is stored for ownership but not put into tests_, so it applies to this route and
    // not to later ones or the 404 fallback.
    test_storage_.push_back(std::make_unique<SettlesAtOnce>(std::move(settles)));
    route.tests.push_back(test_storage_.back().get());
  }
}

std::size_t Router::BodyLimit(std::string_view method, std::string_view path) const {
  const Entry* route = Find(method, path, nullptr);
  return route == nullptr ? 0 : route->max_body;
}

bool Router::SettledAtOnce(const Request& request,
                           const std::vector<const SettlesAtOnce*>& tests) const {
  if (tests.empty()) return false;
  // The tests see a throwaway context without path parameters, so they can judge only by the
  // request itself. One test that returns true is enough.
  Context probe(request, {});
  for (const SettlesAtOnce* t : tests) {
    if ((*t)(probe)) return true;
  }
  return false;
}

void Router::AddPrefix(std::string_view method, std::string_view prefix, Handler handler) {
  handlers_.push_back(std::make_unique<Handler>(std::move(handler)));
  Entry route;
  route.method = method;
  // A non-empty prefix is what makes Find treat the entry as a prefix route. With an empty one it
  // would compare segments, and since the entry has none, it would match nothing.
  route.prefix = prefix;
  route.pattern = std::string(prefix) + "*";
  route.chain = middleware_;
  route.chain.push_back(handlers_.back().get());
  routes_.push_back(std::move(route));
}

void Router::AddLiveFeed(std::string_view path, LiveFeed& feed) {
  feeds_.emplace_back(std::string(path), &feed);
}

LiveFeed* Router::LiveFeedAt(std::string_view target) const {
  // The path is compared as sent, without decoding, so an escaped spelling of the feed's path does
  // not match; "/live?since=5" is compared as "/live".
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [feed_path, feed] : feeds_) {
    if (path == feed_path) return feed;
  }
  return nullptr;
}

bool Router::Matches(const Entry& route, const std::vector<std::string_view>& segments,
                     std::vector<std::pair<std::string, std::string>>* params) const {
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (!want.empty() && want.front() == ':') {
      // An empty segment is no parameter value, so "/users/" does not match "/users/:id".
      if (segments[i].empty()) return false;
    } else if (want != segments[i]) {
      return false;
    }
  }
  // Parameters are written in a second pass, once the whole route matches, so a route that fails
  // halfway leaves nothing behind for the next candidate. "/users/:id" against "/users/7" adds
  // ("id", "7").
  if (params != nullptr) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (!want.empty() && want.front() == ':') params->emplace_back(want.substr(1), segments[i]);
    }
  }
  return true;
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>* params) const {
  // Split treats "a" and "/a" alike, so paths without a leading slash have to be turned away here.
  if (path.empty() || path.front() != '/') return nullptr;
  auto segments = Split(path);
  // The first match in order of adding wins, so a static route must be added before a ":name" or
  // prefix route that also covers its path.
  for (const auto& route : routes_) {
    if (route.method != method && route.method != "*") continue;
    if (!route.prefix.empty() ? path.starts_with(route.prefix) : Matches(route, segments, params)) {
      return &route;
    }
  }
  return nullptr;
}

Router::Dispatch Router::Route(const Request& request) const {
  Dispatch d;
  if (const auto* route = Find(request.method, request.path, &d.params)) {
    d.chain = route->chain;
    d.at_once = SettledAtOnce(request, route->tests);
    // The offset in routes_ is also the index in Routes(), which lists the entries in the same
    // order.
    d.route = static_cast<int>(route - routes_.data());
    d.lane = route->lane;
    return d;
  }
  d.params.clear();
  const std::string& path = request.path;
  if (request.method != "CONNECT" && path != "/" && !path.empty()) {
    std::string other = path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
    if (Find(request.method, other, nullptr) != nullptr) {
      // Built from the raw target so the Location carries the client's own
      // escapes and its query, but from its path on only: the scheme and host
      // of an absolute-form target are never repeated.
      std::string_view target = PathAndQuery(request.target);
      std::string_view query;
      if (auto q = target.find('?'); q != std::string_view::npos) {
        query = target.substr(q);
        target = target.substr(0, q);
      }
      std::string location(target);
      // Toggles the slash on the raw path, with the query set aside: "/a%20b?x=1" becomes
      // "/a%20b/?x=1".
      if (!location.empty() && location.back() == '/') {
        location.pop_back();
      } else {
        location += '/';
      }
      location += query;
      // A path that begins "//" would read as another host.
      auto slashes = location.find_first_not_of('/');
      // Leaves exactly one leading slash: for "//a" the first other character is at 2, so one
      // character is erased and "/a" remains.
      if (slashes != std::string::npos && slashes > 1) location.erase(0, slashes - 1);
      Answer a;
      // 307 makes the client repeat the same method and body, which 301 does not guarantee for
      // methods other than GET.
      a.status = request.method == "GET" ? 301 : 307;
      a.headers.push_back({"Location", std::move(location)});
      d.redirect = std::move(a);
      d.at_once = true;
      return d;
    }
  }
  // The fallback uses the full middleware list, including what was added after the last route.
  d.chain = middleware_;
  d.not_found = true;
  d.at_once = SettledAtOnce(request, tests_);
  return d;
}

std::vector<Router::RouteName> Router::Routes() const {
  std::vector<RouteName> out;
  out.reserve(routes_.size());
  for (const auto& route : routes_) out.push_back({route.method, route.pattern});
  return out;
}

Answer Router::Run(const Request& request, const Dispatch& dispatch) {
  if (dispatch.redirect) return *dispatch.redirect;
  Context ctx(request, dispatch.params);
  if (dispatch.not_found) ctx.Status(404);
  for (const Handler* h : dispatch.chain) {
    (*h)(ctx);
    // An abort keeps the answer as the current handler left it and also skips the 404 body below.
    if (ctx.Aborted()) return ctx.TakeAnswer();
  }
  if (dispatch.not_found) ctx.Raw(404, "404 page not found", "text/plain");
  return ctx.TakeAnswer();
}

}  // namespace http
