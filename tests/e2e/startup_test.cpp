// Process start: settings check, start order and output, the option reader
// and listening failures.
#include <gtest/gtest.h>

#include <regex>

#include "support/database.hpp"
#include "support/http_client.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

// Runs the server as a separate process against a scratch database and checks its exit status,
// standard output and standard error. Cases where the process should end by itself go through
// RunServer, with an environment map altered beforehand where the case needs it; cases where it
// should serve go through ServerProcess, WaitReady and Stop. GoogleTest builds a new fixture
// object for each test, so no two tests share a database.
class StartupTest : public ::testing::Test {
 protected:
  TestDatabase db;
};

TEST_F(StartupTest, MissingTokenKeyEndsBeforeTheDatabase) {
  auto env = ServerEnv(db);
  env["TOKEN_KEY"] = "";
  ProcessResult r = RunServer({}, env);
  EXPECT_NE(r.exit_status, 0);
  // A plain non-zero check would also accept -1, so that value is ruled out separately.
  EXPECT_NE(r.exit_status, -1);
  EXPECT_NE(r.err.find("TOKEN_KEY"), std::string::npos) << r.err;
  // A normal start logs this text, so its absence shows that the settings check comes first.
  EXPECT_EQ(r.err.find("Database created"), std::string::npos);
  EXPECT_EQ(r.out, "");
}

TEST_F(StartupTest, SuccessfulStartPrintsMigrationThenIdentifier) {
  ServerProcess server(db);
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  std::string out = server.Out();
  // The match covers the whole output, so one extra line fails it. Twenty base-32 characters hold
  // 100 bits; for a 96-bit value the last character carries one real bit followed by four zeros,
  // so its value is 0 or 16, written 0 or g.
  std::regex expected("^Migration done \\.\\.\n[0-9a-v]{19}[0g]\n$");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  std::regex log_line("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Database created\n");
  EXPECT_TRUE(std::regex_search(server.Err(), log_line)) << server.Err();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(StartupTest, OptionFormsAllSetThePort) {
  // The fifth form shows that reading stops at the first argument that is not an option, since
  // -nope is refused when it comes first. The sixth shows that the last -port wins over an earlier
  // one.
  const std::vector<std::vector<std::string>> forms = {{"-port", "{port}"},
                                                       {"--port", "{port}"},
                                                       {"-port={port}"},
                                                       {"--port={port}"},
                                                       {"-port", "{port}", "ignored", "-nope"},
                                                       {"-port", "1", "-port={port}"}};
  for (const auto& args : forms) {
    ServerProcess server(db, {}, args);
    EXPECT_TRUE(server.WaitReady()) << args[0] << " " << server.Err();
    EXPECT_EQ(server.Stop(), 0);
  }
}

// One command line, the exit status it must give and a text that standard error must hold besides
// the usage.
struct BadOption {
  std::vector<std::string> args;
  int status;
  std::string err_part;
};

TEST_F(StartupTest, OptionReaderExitsWithUsage) {
  const std::vector<BadOption> cases = {
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-port"}, 2, "flag needs an argument: -port"},
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunServer(c.args, ServerEnv(db));
    EXPECT_EQ(r.exit_status, c.status) << c.args[0];
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  -port int\n    \tPort to run the HTTP server (default 8080)\n"),
              std::string::npos)
        << r.err;
    // The database starts before the command line is read.
    EXPECT_NE(r.err.find("Database created"), std::string::npos);
    EXPECT_NE(r.out.find("Migration done .."), std::string::npos);
  }
}

// With -h a reachable database gives status 0 and the usage text. Status 2 without the usage
// therefore shows that the connection failed before the options were read.
TEST_F(StartupTest, UnreachableDatabaseEndsBeforeTheCommandLine) {
  auto env = ServerEnv(db);
  env["DB_PORT"] = std::to_string(FreePort());
  ProcessResult r = RunServer({"-h"}, env);
  EXPECT_EQ(r.exit_status, 2);
  // This line is logged even though no connection succeeds, so it cannot serve as proof of one.
  EXPECT_NE(r.err.find("Database created"), std::string::npos);
  EXPECT_NE(r.err.find("failed to connect to database"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Usage of"), std::string::npos);
  EXPECT_NE(r.out.find("failed to initialize database, got error"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[error] "), std::string::npos);
}

TEST_F(StartupTest, MissingDatabaseEndsWithConnectFailure) {
  auto env = ServerEnv(db);
  // The server itself can be reached here; only the database name is unknown to it.
  env["DB_NAME"] = db.Name() + "_absent";
  ProcessResult r = RunServer({}, env);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_NE(r.err.find("failed to connect to database"), std::string::npos) << r.err;
}

TEST_F(StartupTest, ListeningFailuresAreLoggedAndExitZero) {
  ServerProcess first(db);
  ASSERT_TRUE(first.WaitReady());
  // The first port is already taken by the running server, the other two lie outside 0 to 65535.
  // All three parse as integers, so the option reader accepts them and the failure comes from
  // listening.
  for (const std::string& port :
       std::vector<std::string>{std::to_string(first.Port()), "-1", "70000"}) {
    ProcessResult r = RunServer({"-port", port}, ServerEnv(db));
    EXPECT_EQ(r.exit_status, 0) << port;
    EXPECT_NE(r.err.find("failed to start HTTP server:listen tcp"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace e2e
