// The web client under /app/: how its files are served (open, typed,
// cached, guarded against paths that leave the folder), and the client
// itself driven in the system Chromium by tests/browser/chat_test.mjs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, because ofstream does not. The temporary stream closes at the
// end of the statement, so the text is on disk when the function returns. An existing file is
// replaced, which the ETag test uses to change a served file.
void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A folder of its own as the web root, with a secret file beside it and a
// symlink inside it that points at that secret.
class StaticFilesTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The files and links are in place before the server starts with
  // this folder as WEB_ROOT, and a failed start reports the server's error output.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/messenger-web-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    const fs::path root = *dir_ / "web";
    WriteFile(root / "index.html", "<!doctype html><title>t</title>");
    WriteFile(root / "js" / "app.js", "export const a = 1;");
    WriteFile(root / "js" / "vendor.0123abcd.js", "export const v = 1;");
    WriteFile(root / "style.css", "body{}");
    WriteFile(*dir_ / "secret.txt", "top secret");
    fs::create_symlink(*dir_ / "secret.txt", root / "link.txt");
    // Leads to the folder above the root, so /app/up/secret.txt names the secret without any ".."
    // in the path.
    fs::create_symlink(*dir_, root / "up");
    db_ = new TestDatabase();
    server_ = new ServerProcess(*db_, {{"WEB_ROOT", root.string()}});
    ASSERT_TRUE(server_->WaitReady()) << server_->Err();
  }
  static void TearDownTestSuite() {
    // The server goes first, since it was started on the database and on the folder that are
    // removed after it.
    delete server_;
    delete db_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  static Response Get(const std::string& target) {
    return Send(server_->Port(), MakeRequest("GET", target));
  }

  // Static because gtest builds a new fixture object for each test, while the folder, database and
  // server are shared by the suite.
  static fs::path* dir_;
  static TestDatabase* db_;
  static ServerProcess* server_;
};

fs::path* StaticFilesTest::dir_ = nullptr;
TestDatabase* StaticFilesTest::db_ = nullptr;
ServerProcess* StaticFilesTest::server_ = nullptr;

TEST_F(StaticFilesTest, FilesAreServedOpenlyWithTheirTypeAndPolicy) {
  struct Case {
    std::string target, content_type, cache_control, body;
  };
  // The file with a hash in its name may be kept for a year (31536000 = 365 * 24 * 3600 seconds)
  // without asking again; the files with plain names must be checked with the server on each use.
  // The "?v=2" case shows that the query takes no part in finding the file.
  const Case cases[] = {
      {"/app/", "text/html; charset=utf-8", "no-cache", "<!doctype html><title>t</title>"},
      {"/app/index.html?v=2", "text/html; charset=utf-8", "no-cache",
       "<!doctype html><title>t</title>"},
      {"/app/js/app.js", "text/javascript; charset=utf-8", "no-cache", "export const a = 1;"},
      {"/app/js/vendor.0123abcd.js", "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", "export const v = 1;"},
      {"/app/style.css", "text/css; charset=utf-8", "no-cache", "body{}"},
  };
  for (const auto& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.target;
    EXPECT_EQ(r.Header("Cache-Control"), c.cache_control) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_NE(r.Header("Content-Security-Policy").find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(r.Header("Content-Security-Policy").find("unsafe-inline"), std::string::npos);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(StaticFilesTest, PathsOutOfTheFolderAreNotFound) {
  // Plain and percent-encoded steps upwards (%2e is a dot, %2F a slash, %5c a backslash), both
  // links, a dot file, a folder with and without its slash, a missing file, and a zero byte that
  // would cut the name down to index.html in a C string.
  const char* targets[] = {
      "/app/../secret.txt",
      "/app/%2e%2e/secret.txt",
      "/app/js/..%2F..%2Fsecret.txt",
      "/app/..%5csecret.txt",
      "/app/link.txt",
      "/app/up/secret.txt",
      "/app/.hidden",
      "/app/js",
      "/app/js/",
      "/app/missing.js",
      "/app/index.html%00.js",
  };
  for (const char* target : targets) {
    Response r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    // Matches the text of the secret file and also a refusal that repeats the requested path.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
    EXPECT_FALSE(r.Header("Content-Security-Policy").empty()) << target;
  }
}

TEST_F(StaticFilesTest, OtherPathsKeepTheirAnswers) {
  // The redirect adds the slash, without which a browser would resolve the page's relative links
  // against "/" instead of "/app/".
  Response bare = Get("/app");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.Header("Location"), "/app/");
  // Without a token the guard still answers every unknown path.
  for (const auto& [method, target] : {std::pair{"GET", "/apps/index.html"},
                                       {"GET", "/index.html"},
                                       {"POST", "/apps/"},
                                       {"GET", "/App/"}}) {
    Response r = Send(server_->Port(), MakeRequest(method, target));
    // 403 and not 404 shows that the static handler did not take the path: "/apps/" only shares
    // its first letters with "/app/", and "/App/" differs in case.
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(r.body, R"({"error":"Authorization is required"})") << method << " " << target;
  }
  // The login needs no token, so an empty object gets as far as its own check and is answered with
  // 400 instead of 403.
  Response login = Send(server_->Port(), MakeRequest("POST", "/login", "{}"));
  EXPECT_EQ(login.status, 400);
}

TEST_F(StaticFilesTest, OtherMethodsAre405) {
  // The method is judged before the path: the PATCH that climbs out of the folder gets 405,
  // although a GET of the same path gets 404.
  for (const auto& [method, target] : {std::pair{"POST", "/app/x"},
                                       {"POST", "/app/"},
                                       {"PUT", "/app/index.html"},
                                       {"DELETE", "/app/js/app.js"},
                                       {"PATCH", "/app/../secret.txt"}}) {
    Response r = Send(server_->Port(), MakeRequest(method, target, "{}"));
    EXPECT_EQ(r.status, 405) << method << " " << target;
    EXPECT_EQ(r.Header("Allow"), "GET, HEAD") << method << " " << target;
    EXPECT_EQ(r.body, "405 method not allowed") << method << " " << target;
  }
}

TEST_F(StaticFilesTest, IfNoneMatchWithTheFilesETagAnswers304) {
  const fs::path file = *dir_ / "web" / "tagged.txt";
  // Written while the server is already running, so the file must be found at request time and not
  // from a list made at the start.
  WriteFile(file, "first version");
  Response first = Get("/app/tagged.txt");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(Get("/app/tagged.txt").Header("ETag"), etag);  // stable while the file is

  struct Case {
    std::string if_none_match;
    int status;
  };
  // A match may be the tag itself, its weak form with W/, one entry of a list, or "*". The last
  // case drops the final character inside the quotes and closes them again, so "abc" would become
  // "ab": a mere prefix of the tag must not match.
  const Case cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"nope\", " + etag, 304},
      {"*", 304},  {"\"nope\"", 200},  {etag.substr(0, etag.size() - 2) + "\"", 200},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "HEAD"}) {
      // Two requests on one connection: a 304 carries no body bytes that
      // could be taken for the next answer.
      Connection conn(server_->Port());
      Request conditional = MakeRequest(method, "/app/tagged.txt");
      conditional.headers.push_back({"If-None-Match", c.if_none_match});
      conn.SendRaw(Serialize(conditional) + Serialize(MakeRequest("GET", "/app/style.css")));
      // The flag tells the reader that this is an answer to HEAD, which has no body even if it
      // states a length.
      Response r = conn.Read(method == "HEAD");
      EXPECT_EQ(r.status, c.status) << method << " " << c.if_none_match;
      EXPECT_EQ(r.Header("ETag"), etag) << method << " " << c.if_none_match;
      EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
      if (c.status == 200 && method == "GET") {
        EXPECT_EQ(r.body, "first version");
      }
      if (c.status == 304) {
        EXPECT_FALSE(r.HasHeader("Content-Length"));
      }
      // Left-over bytes of the first answer would be read as the start of this one and spoil its
      // status or body.
      Response next = conn.Read();
      EXPECT_EQ(next.status, 200) << method << " " << c.if_none_match;
      EXPECT_EQ(next.body, "body{}") << method << " " << c.if_none_match;
    }
  }

  // A changed file has a new tag, so the old one no longer matches.
  WriteFile(file, "the second version");
  Request stale = MakeRequest("GET", "/app/tagged.txt");
  stale.headers.push_back({"If-None-Match", etag});
  Response changed = Send(server_->Port(), stale);
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "the second version");
  EXPECT_NE(changed.Header("ETag"), etag);
}

// Runs a command and returns its exit status and combined output.
std::pair<int, std::string> RunCommand(const std::string& command) {
  // Gathers output until the end of the pipe and only then closes it, so a command that prints a
  // lot cannot block on a full pipe.
  std::string output;
  // popen reads standard output only; the redirection brings the error output into the same text.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  int status = pclose(pipe);
  // pclose returns a wait status, not an exit code. A command ended by a signal has no exit code
  // and is reported as -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(WebClientInBrowser, TwoPeopleChatLive) {
  const fs::path source = MESSENGER_SOURCE_DIR;
  const fs::path browser_tests = source / "tests" / "browser";
  // Stops here with a hint on how to install the package, before a server is started for nothing.
  ASSERT_TRUE(fs::exists(browser_tests / "node_modules" / "puppeteer-core"))
      << "puppeteer-core is not installed; run scripts/setup.sh";
  // Declared before the server, so it is destroyed after it.
  TestDatabase db;
  // Serves the client from the source tree, not a made-up folder as in the tests above.
  ServerProcess server(db, {{"WEB_ROOT", (source / "web").string()}});
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  // The time limit of 240 seconds turns a hanging browser into a failing exit status. The single
  // quotes keep paths with blanks in one piece for the shell.
  const std::string command = "timeout 240 node '" + (browser_tests / "chat_test.mjs").string() +
                              "' http://127.0.0.1:" + std::to_string(server.Port()) + " '" +
                              MESSENGER_SCREENSHOT_DIR + "'";
  auto [status, output] = RunCommand(command);
  EXPECT_EQ(status, 0) << output << "\nserver log:\n" << server.Err();
}

}  // namespace
}  // namespace e2e
