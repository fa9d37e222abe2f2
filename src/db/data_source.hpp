// Where the database is and how to log in.
#pragma once

#include <string>

namespace db {

struct DataSource {
  std::string host = "127.0.0.1";
  unsigned port = 3306;
  std::string user = "root";
  std::string password;  // never printed
  std::string database = "messenger";
  unsigned pool_size = 8;
  // Longest wait for the database's answer to one statement: a hung server
  // costs a failed statement, not a worker held for minutes.
  unsigned statement_timeout_s = 5;
};

}  // namespace db
