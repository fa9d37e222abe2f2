/*
 * Tests the router and the request context by calling them directly, without a socket. Requests
 * are built by hand, Route finds what should answer them, and Run carries that out and returns the
 * answer. The order of registration matters throughout: middleware added with Use guards the
 * routes added after it and also requests that match nothing, while routes added earlier stay
 * open. Further tests cover body limits, requests that can be answered before their body is read,
 * percent decoding and the lookup of the live feed.
 */
#include <gtest/gtest.h>

#include "http/router.hpp"

namespace {

// Keeps the target as sent and sets the path to its decoded form without the query; with no '?'
// the whole target is taken. The escapes in the target must be valid, because the decoded result
// is used without a check.
http::Request Req(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  r.path = *http::PercentDecode(target.substr(0, target.find('?')));
  return r;
}

class RouterTest : public ::testing::Test {
 protected:
  // The login and file routes come before Use and are therefore open; the contact and chat routes
  // come after it and need an Authorization header.
  void SetUp() override {
    router.Add("POST", "/login", [](http::Context& c) { c.Text(200, "login"); });
    router.AddPrefix("GET", "/files/", [](http::Context& c) {
      // Cuts the seven characters of "/files/" from the raw target and not from the decoded path,
      // so escapes and the query reach the handler unchanged: "/files/a/b%2Fc?x" gives
      // "a/b%2Fc?x".
      c.Text(200, std::string_view(c.Req().target).substr(7));
    });
    // Counts its runs in the fixture, so that a test can tell whether a request got as far as the
    // guard.
    router.Use([this](http::Context& c) {
      ++guard_runs;
      if (c.Authorization().empty()) {
        c.Error(403, "Authorization is required");
        // Without this the route's own handler would still run after the refusal.
        c.Abort();
      }
    });
    router.Add("GET", "/user/contact", [](http::Context& c) { c.Text(200, "list"); });
    router.Add("POST", "/user/contact/:id",
               [](http::Context& c) { c.Text(200, std::string(c.Param("id"))); });
    router.Add("GET", "/chat/:id",
               [](http::Context& c) { c.Text(200, std::string(c.Param("id"))); });
  }
  http::Answer Run(const http::Request& r) { return http::Router::Run(r, router.Route(r)); }

  http::Router router;
  int guard_runs = 0;
};

// An empty location means that the answer must carry no Location header.
struct RouteCase {
  std::string method, target;
  bool authorized;
  int status;
  std::string body;
  std::string location;
};

TEST_F(RouterTest, DispatchTable) {
  // GET is redirected with 301 but POST with 307, which makes the client repeat the method and
  // body. An unknown path meets the guard first, so it gives 403 without a header and 404 with
  // one. "/chat/a%2Fb" decodes to "/chat/a/b", and as :id stands for a single segment, nothing
  // matches.
  const std::vector<RouteCase> cases = {
      {"POST", "/login", false, 200, R"("login")", ""},
      {"POST", "/login/", false, 307, "", "/login"},
      {"POST", "/login/?a=1", false, 307, "", "/login?a=1"},
      {"GET", "/user/contact/", false, 301, "", "/user/contact"},
      {"GET", "/login", false, 403, R"({"error":"Authorization is required"})", ""},
      {"GET", "/login", true, 404, "404 page not found", ""},
      {"post", "/login", true, 404, "404 page not found", ""},
      {"HEAD", "/user/contact", true, 404, "404 page not found", ""},
      {"GET", "/no/such/path", true, 404, "404 page not found", ""},
      {"GET", "/USER/CONTACT", true, 404, "404 page not found", ""},
      {"GET", "/chat/abc", true, 200, R"("abc")", ""},
      {"GET", "/chat/a%20b", true, 200, R"("a b")", ""},
      {"GET", "/chat/a%2Fb", true, 404, "404 page not found", ""},
      {"GET", "/chat/", true, 404, "404 page not found", ""},
      {"POST", "/user/contact/xyz", true, 200, R"("xyz")", ""},
      {"GET", "//user/contact", true, 404, "404 page not found", ""},
      {"CONNECT", "/login/", true, 404, "404 page not found", ""},
      {"GET", "/files/", false, 200, R"("")", ""},
      {"GET", "/files/a/b%2Fc?x", false, 200, R"("a/b%2Fc?x")", ""},
      {"GET", "/files", false, 301, "", "/files/"},
      {"POST", "/files/a", false, 403, R"({"error":"Authorization is required"})", ""},
      {"GET", "/filesa", true, 404, "404 page not found", ""},
      {"GET", "/Files/a", true, 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.method, c.target);
    if (c.authorized) r.headers.push_back({"authorization", "token"});
    http::Answer a = Run(r);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    std::string location;
    for (const auto& h : a.headers) {
      if (h.name == "Location") location = h.value;
    }
    EXPECT_EQ(location, c.location) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, RedirectsAndOpenRoutesSkipTheGuard) {
  Run(Req("POST", "/login/"));
  Run(Req("GET", "/user/contact/"));
  Run(Req("POST", "/login"));
  EXPECT_EQ(guard_runs, 0);
  // A path that matches nothing still runs the guard, so a caller without the header can't find
  // out which paths exist.
  Run(Req("GET", "/nowhere"));
  EXPECT_EQ(guard_runs, 1);
}

TEST_F(RouterTest, RedirectsKeepOnlyThePathAndQueryOfTheTarget) {
  struct Case {
    std::string target, path, location;
  };
  const std::vector<Case> cases = {
      {"http://elsewhere.example/login/", "/login/", "/login"},
      {"https://elsewhere.example/login/?next=//x", "/login/", "/login?next=//x"},
      {"http://elsewhere.example:80/login/", "/login/", "/login"},
  };
  for (const auto& c : cases) {
    // The request is built from the path and then given the absolute target, because Req would
    // take the scheme and host for a part of the path.
    http::Request r = Req("POST", c.path);
    r.target = c.target;
    http::Answer a = Run(r);
    EXPECT_EQ(a.status, 307) << c.target;
    // Exactly one header is required before the first is read, so a missing redirect ends the test
    // instead of reading past the end.
    ASSERT_EQ(a.headers.size(), 1u) << c.target;
    EXPECT_EQ(a.headers[0].value, c.location) << c.target;
  }
}

TEST(RouterLimits, BodyLimitsAndRequestsSettledAtOnce) {
  http::Router router;
  router.Add(
      "POST", "/login", [](http::Context&) {}, 64 * 1024);
  // The second function tells from the header alone whether the middleware will refuse the
  // request. Route uses it to set at_once, which marks a request whose answer doesn't depend on
  // its body.
  router.Use([](http::Context&) {},
             [](const http::Context& c) { return c.Authorization().empty(); });
  router.Add("POST", "/chat/group", [](http::Context&) {});
  router.Add(
      "POST", "/chat/direct", [](http::Context&) {}, 1000);
  EXPECT_EQ(router.BodyLimit("POST", "/login"), 64u * 1024);
  EXPECT_EQ(router.BodyLimit("POST", "/chat/direct"), 1000u);
  // 0 means that no limit was set for the route; a method and path without a route give 0 as well.
  EXPECT_EQ(router.BodyLimit("POST", "/chat/group"), 0u);
  EXPECT_EQ(router.BodyLimit("GET", "/login"), 0u);

  struct Case {
    std::string method, path;
    bool authorized;
    bool at_once;
  };
  // The unknown path is settled at once only when the guard would refuse it. The redirect is
  // settled even with a header, since no handler takes part in it.
  const std::vector<Case> cases = {
      {"POST", "/login", false, false},  // open route: no middleware to settle it
      {"POST", "/chat/group", false, true}, {"POST", "/chat/group", true, false},
      {"GET", "/nowhere", false, true},     {"GET", "/nowhere", true, false},
      {"POST", "/login/", true, true},  // a redirect
  };
  for (const auto& c : cases) {
    http::Request r = Req(c.method, c.path);
    if (c.authorized) r.headers.push_back({"Authorization", "t"});
    EXPECT_EQ(router.Route(r).at_once, c.at_once) << c.method << " " << c.path;
  }
}

TEST(RouterLimits, ARouteWithoutMiddlewareRunsItsHandlerAloneAndSettlesByItsOwnTest) {
  http::Router router;
  router.Use(
      [](http::Context& c) {
        c.Status(403);
        c.Abort();
      },
      [](const http::Context& c) { return c.Authorization().empty(); });
  router.Add("POST", "/guarded", [](http::Context& c) { c.Status(201); });
  // The middleware is already in place here, yet this route skips both its handler and its test
  // for early refusal and brings a test of its own.
  router.AddWithoutMiddleware(
      "POST", "/own", [](http::Context& c) { c.Status(202); },
      [](const http::Context& c) { return c.Authorization() == "refused"; });
  EXPECT_EQ(
      http::Router::Run(Req("POST", "/guarded"), router.Route(Req("POST", "/guarded"))).status,
      403);
  // There is no Authorization header, so the guard would have answered 403; the 202 shows that it
  // did not run.
  http::Request own = Req("POST", "/own");
  EXPECT_EQ(http::Router::Run(own, router.Route(own)).status, 202);
  EXPECT_FALSE(router.Route(own).at_once);
  own.headers.push_back({"Authorization", "refused"});
  // Only the header has changed since the check above, so the new result comes from the route's
  // own test.
  EXPECT_TRUE(router.Route(own).at_once);
  // Routes added after it are guarded again.
  router.Add("POST", "/later", [](http::Context& c) { c.Status(201); });
  EXPECT_EQ(http::Router::Run(Req("POST", "/later"), router.Route(Req("POST", "/later"))).status,
            403);
}

TEST(PercentDecode, RejectsBrokenEscapes) {
  // An escape needs two hex digits after the percent sign, in either case. The refused inputs have
  // one digit, two letters that are not hex, and none.
  EXPECT_EQ(*http::PercentDecode("/a%41%2f"), "/aA/");
  EXPECT_FALSE(http::PercentDecode("/a%4"));
  EXPECT_FALSE(http::PercentDecode("/a%zz"));
  EXPECT_FALSE(http::PercentDecode("%"));
}

// Fields hands each JSON name to the visitor together with a reference to the member, so the
// visitor can fill the member in.
struct UsernameRecord {
  static constexpr std::string_view kName = "UsernameRecord";
  std::string username;
  template <class F>
  void Fields(F&& f) {
    f("username", username);
  }
};

TEST(Context, AnswerAfterFailedBindingKeeps400AsPlainText) {
  http::Request r = Req("POST", "/x");
  // The number 5 stands where the record has a string, which makes the binding fail.
  r.body = R"({"username":5})";
  http::Context c(r, {});
  UsernameRecord rec;
  EXPECT_FALSE(c.Bind(rec));
  // The failed Bind has already fixed the status at 400 and the type as plain text. The later
  // Error supplies the body, but its 200 is not taken over.
  c.Error(200, "nope");
  http::Answer a = c.TakeAnswer();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"error":"nope"})");
  EXPECT_EQ(a.content_type, "text/plain; charset=utf-8");
}

TEST(Context, HeadersAreReadCaseInsensitivelyFirstOccurrenceTrimmed) {
  http::Request r = Req("GET", "/");
  // Neither name is spelled the way the lookup asks for it in both entries, and the first value
  // has a space and a tab to trim. The second entry must be ignored and not joined to the first.
  r.headers = {{"AUTHORIZATION", "  first \t"}, {"Authorization", "second"}};
  http::Context c(r, {});
  EXPECT_EQ(c.Authorization(), "first");
  c.Status(418);
  http::Answer a = c.TakeAnswer();
  EXPECT_EQ(a.status, 418);
  // Setting only a status gives the answer no body, so no content type is made up for it.
  EXPECT_TRUE(a.content_type.empty());
}

// The live feed is a row of the table: its path alone serves it, with or
// without a query, and it takes no place among the ordinary routes.
TEST(RouterLiveFeed, OnlyItsOwnPathServesTheFeed) {
  struct NoFeed : http::LiveFeed {
    const http::LiveOptions& Options() const override { return options; }
    common::Result<http::LiveUser> Authenticate(std::string_view) const override {
      return common::Fail("no");
    }
    void Subscribe(std::uint64_t, std::weak_ptr<http::LiveSink>, std::string,
                   std::optional<std::int64_t>) override {}
    void Unsubscribe(std::uint64_t) override {}
    http::LiveOptions options;
  } feed;
  http::Router router;
  router.AddLiveFeed("/ws", feed);
  EXPECT_EQ(router.LiveFeedAt("/ws"), &feed);
  EXPECT_EQ(router.LiveFeedAt("/ws?since=3"), &feed);
  // The match is exact: a trailing slash, a longer path or other letter case finds no feed.
  for (const char* other : {"/ws/", "/chat/ws", "/WS", "/"}) {
    EXPECT_EQ(router.LiveFeedAt(other), nullptr) << other;
  }
  EXPECT_TRUE(router.Routes().empty());
}

}  // namespace
