// The route table and request dispatch.
//
// Routes match by exact method and by path segments: static segments match
// exactly (letter case counts) and a ":name" segment matches one non-empty
// segment, whose decoded text becomes the parameter. A request that matches
// no route is redirected when the same path with one trailing slash added or
// removed is a route of its method (301 for GET, 307 otherwise; never for
// CONNECT or "/"); otherwise it runs the fallback chain and gets 404.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.hpp"

namespace http {

using Handler = std::function<void(Context&)>;

// Decodes percent escapes; empty optional when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view text);

class Router {
 public:
  // Handlers added with Use run before the handlers of every route added
  // after that call, and before the not-found answer.
  void Use(Handler middleware);
  void Add(std::string_view method, std::string_view pattern, Handler handler);
  // A route for every decoded path that starts with `prefix` (which ends
  // in "/"); the handler reads the rest from the request's raw target.
  void AddPrefix(std::string_view method, std::string_view prefix, Handler handler);

  struct Dispatch {
    // Exactly one of these is set.
    std::optional<Answer> redirect;
    std::vector<const Handler*> chain;  // middleware then handler, or the fallback chain
    std::vector<std::pair<std::string, std::string>> params;
    bool not_found = false;  // the chain is the fallback; answer 404 if it lets the request on
  };
  // Pure lookup: no handler runs here.
  Dispatch Route(const Request& request) const;

  // Runs the dispatched chain and returns the answer.
  static Answer Run(const Request& request, const Dispatch& dispatch);

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    std::string prefix;  // set for a prefix route, which has no segments
    std::vector<const Handler*> chain;
  };
  bool Matches(const Entry& route, const std::vector<std::string_view>& segments,
               std::vector<std::pair<std::string, std::string>>* params) const;
  const Entry* Find(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>>* params) const;

  std::vector<std::unique_ptr<Handler>> handlers_;
  std::vector<const Handler*> middleware_;
  std::vector<Entry> routes_;
};

}  // namespace http
