// Bounded fuzzing of request reading and dispatch: any bytes are either
// refused with 400, 413 or 431, found incomplete, or parsed into a request
// the router can dispatch; nothing crashes.
#include <gtest/gtest.h>

#include "fuzz_support.hpp"
#include "http/router.hpp"
#include "http_parse_support.hpp"

namespace {

TEST(HttpFuzz, RequestReadingSurvivesGeneratedBytes) {
  http::ServerOptions options;
  options.max_body_bytes = 4096;
  options.max_header_bytes = 8192;
  http::Router router;
  router.Add("POST", "/login", [](http::Context& c) { c.Text(200, "ok"); });
  router.Use([](http::Context&) {});
  router.Add("GET", "/chat/:id", [](http::Context& c) { c.Text(200, std::string(c.Param("id"))); });

  // The seeds are whole requests with a body by length, a chunked body, an absolute target and a
  // bare *, so a few edits still leave many inputs that get past the request line.
  fuzz::Mutator inputs({
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n{\"username\":\"ab\"}",
      "GET /chat/a%20b?x=1 HTTP/1.1\r\nAuthorization: Bearer t\r\n\r\n",
      "POST /login/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "GET http://host/chat/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nExpect: 100-continue\r\n\r\n",
  });
  int parsed = 0, refused = 0;
  for (int i = 0; i < fuzz::kInputs; ++i) {
    std::string bytes = inputs.Next();
    http_test::ParseOutcome out = http_test::ParseRequest(bytes, options);
    if (out.request) {
      ++parsed;
      // Parsing alone is not enough: the request is also routed and its handlers run, and that
      // must end in a final status and not an interim 1xx one.
      http::Answer a = http::Router::Run(*out.request, router.Route(*out.request));
      ASSERT_GE(a.status, 200);
    } else {
      // -1 means that the bytes ended before the request did. It is allowed here but not counted
      // as a refusal.
      ASSERT_TRUE(out.status == -1 || out.status == 400 || out.status == 413 || out.status == 414 ||
                  out.status == 431)
          << out.status;
      if (out.status > 0) ++refused;
    }
  }
  // These floors keep the test from passing emptily, for example if every input were refused and
  // none reached the router.
  EXPECT_GT(parsed, 100);
  EXPECT_GT(refused, 100);
}

// A status of 0 stands for a request that parses. -2 is a mark of this table only: the input must
// be refused, but with 400, 413 or 431 alike.
struct OverLimit {
  std::string name;
  std::string bytes;
  int status;
};

TEST(HttpFuzz, InputsOverEachLimitAreRefusedWithTheirStatus) {
  http::ServerOptions options;
  options.max_body_bytes = 4096;
  // 1 MiB for the whole header leaves room for the limits on a single field and on the target to
  // act first.
  options.max_header_bytes = 1 << 20;
  http::Router router;
  // The last argument limits this route's body to 100 bytes, so a length of 101 is refused with
  // 413 although the general limit is 4096.
  router.Add(
      "POST", "/login", [](http::Context&) {}, 100);
  std::string many_fields;
  // The fields add up to 1,188,890 bytes, more than the 1,048,576 allowed for the header, though
  // each is tiny.
  for (int i = 0; i < 100000; ++i) many_fields += "X-" + std::to_string(i) + ": v\r\n";
  // Some rows come in pairs around a limit. A target of 8192 bytes, the slash included, still
  // parses, and one of 9001 gives 414. The folded field has two parts of 40000 bytes that would
  // each pass, but together they are over 64 KiB.
  const std::vector<OverLimit> cases = {
      {"long field value", "GET / HTTP/1.1\r\nX-Filler: " + std::string(100000, 'a') + "\r\n\r\n",
       431},
      {"field just under 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(65000, 'a') + "\r\n\r\n",
       0},
      {"folded field over 64 KiB",
       "GET / HTTP/1.1\r\nX: " + std::string(40000, 'a') + "\r\n " + std::string(40000, 'a') +
           "\r\n\r\n",
       431},
      {"long field name", "GET / HTTP/1.1\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", 431},
      {"long target", "GET /" + std::string(9000, 't') + " HTTP/1.1\r\n\r\n", 414},
      {"long query", "GET /a?" + std::string(70000, 'q') + " HTTP/1.1\r\n\r\n", 414},
      {"long request line without end", "GET /" + std::string(20000, 't'), 414},
      {"target at the limit", "GET /" + std::string(8191, 't') + " HTTP/1.1\r\n\r\n", 0},
      {"many small fields", "GET / HTTP/1.1\r\n" + many_fields + "\r\n", 431},
      {"body over the route's limit",
       "POST /login HTTP/1.1\r\nContent-Length: 101\r\n\r\n" + std::string(101, ' '), 413},
      // Extensions are read past; a session's bounded buffer limits them.
      {"long chunk extensions",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(100000, 'e') +
           "\r\nhello\r\n0\r\n\r\n",
       0},
      {"long trailer",
       "POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-T: " +
           std::string(100000, 'a') + "\r\n\r\n",
       -2},
  };
  for (const auto& c : cases) {
    // The router is passed so that the body limit comes from the matching route; without it the
    // row with 101 bytes would be held against 4096.
    http_test::ParseOutcome out = http_test::ParseRequest(c.bytes, options, &router);
    if (c.status == -2) {
      // Refused one way or another, never parsed whole and never a crash.
      EXPECT_FALSE(out.request) << c.name;
      EXPECT_TRUE(out.status == 400 || out.status == 413 || out.status == 431)
          << c.name << ": " << out.status;
    } else {
      EXPECT_EQ(out.status, c.status) << c.name;
    }
  }
}

}  // namespace
