// Bounded fuzzing of request reading and dispatch: any bytes are either
// refused with 400, 413 or 431, found incomplete, or parsed into a request
// the router can dispatch; nothing crashes.
#include <gtest/gtest.h>

#include "fuzz_support.hpp"
#include "http/request_reader.hpp"
#include "http/router.hpp"

namespace {

TEST(HttpFuzz, RequestReadingSurvivesGeneratedBytes) {
  http::ServerOptions options;
  options.max_body_bytes = 4096;
  options.max_header_bytes = 8192;
  http::Router router;
  router.Add("POST", "/login", [](http::Context& c) { c.Text(200, "ok"); });
  router.Use([](http::Context&) {});
  router.Add("GET", "/chat/:id", [](http::Context& c) { c.Text(200, std::string(c.Param("id"))); });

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
    http::ParseOutcome out = http::ParseRequest(bytes, options);
    if (out.request) {
      ++parsed;
      http::Answer a = http::Router::Run(*out.request, router.Route(*out.request));
      ASSERT_GE(a.status, 200);
    } else {
      ASSERT_TRUE(out.status == -1 || out.status == 400 || out.status == 413 || out.status == 431)
          << out.status;
      if (out.status > 0) ++refused;
    }
  }
  EXPECT_GT(parsed, 100);
  EXPECT_GT(refused, 100);
}

}  // namespace
