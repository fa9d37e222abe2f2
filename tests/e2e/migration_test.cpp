// Creating the tables on an empty database and bringing old tables up to
// date without losing rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/database.hpp"
#include "support/server.hpp"

namespace e2e {
namespace {

std::vector<std::string> Column(const std::vector<TestDatabase::Row>& rows, size_t i = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r[i].value_or("NULL"));
  return out;
}

std::string ForeignKeys(TestDatabase& db) {
  auto rows = db.Query(
      "SELECT CONSTRAINT_NAME FROM information_schema.TABLE_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = "
      "DATABASE() AND CONSTRAINT_TYPE = 'FOREIGN KEY' ORDER BY CONSTRAINT_NAME");
  std::string out;
  for (const auto& name : Column(rows)) out += name + " ";
  return out;
}

TEST(Migration, EmptyDatabaseGetsAllTablesAndKeys) {
  TestDatabase db;
  {
    ServerProcess server(db);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    EXPECT_TRUE(server.WaitForOut("Migration done ..\n"));
  }
  auto tables = db.Query(
      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() ORDER BY "
      "CREATE_TIME, TABLE_NAME");
  // The five data tables, and the event log with its sequence.
  EXPECT_EQ(Column(tables).size(), 7u);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME IN ('events','event_sequence')"),
            "2");
  EXPECT_EQ(ForeignKeys(db),
            "fk_chat_members_chat_table fk_chat_members_user_table fk_contact_tables_contact "
            "fk_contact_tables_user_table fk_messages_chat_table fk_messages_user_table ");
  auto users = db.Query(
      "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'user_tables' ORDER BY ORDINAL_POSITION");
  EXPECT_EQ(Column(users),
            (std::vector<std::string>{"id", "username", "first_name", "last_name", "password",
                                      "gender", "email", "date_of_birth", "created_time",
                                      "deleted_time", "username_shared", "live_username"}));
  // Every table has a primary key (a Galera cluster replicates no other).
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = "
                      "DATABASE() AND NOT EXISTS (SELECT 1 FROM information_schema.STATISTICS s "
                      "WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA AND s.TABLE_NAME = t.TABLE_NAME AND "
                      "s.INDEX_NAME = 'PRIMARY')"),
            "0");
  EXPECT_EQ(Column(users, 1)[8], "datetime(3)");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND INDEX_NAME = 'idx_user_tables_username'"),
            "1");
  auto messages_id = db.Scalar(
      "SELECT EXTRA FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'messages' AND COLUMN_NAME = 'id'");
  EXPECT_EQ(messages_id, "auto_increment");
  // The messages' indexes: the sender's key, the chat's messages in order
  // with their senders (which also serves the chat's key, so no index of its
  // own is kept for it), and the words.
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(DISTINCT INDEX_NAME ORDER BY INDEX_NAME) FROM "
                      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "TABLE_NAME = 'messages'"),
            "fk_messages_user_table,ft_messages_content,idx_messages_chat_id_sender,PRIMARY");
  // A member's chats by activity (which also serves the member's key).
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(DISTINCT INDEX_NAME ORDER BY INDEX_NAME) FROM "
                      "information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                      "TABLE_NAME = 'chat_members'"),
            "idx_chat_members_user_activity,PRIMARY,stored_order");
  // The procedure that posts a message, running with its caller's rights.
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(CONCAT(ROUTINE_NAME,' ',SECURITY_TYPE)) FROM "
                      "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = DATABASE()"),
            "post_message_4 INVOKER");
}

TEST(Migration, OldTablesGainColumnsAndKeysAndKeepTheirRows) {
  TestDatabase db;
  // An older schema: user_tables lacks `email` and has `gender` as text,
  // chat_members lacks its foreign key to chat_tables, its activity and its
  // unread count (one member has read the first message), chat_tables lacks
  // its newest message, and an extra column and rows are present.
  for (const char* sql : {
           "CREATE TABLE user_tables (id varchar(255), username longtext, first_name longtext, "
           "last_name longtext, password longtext, gender varchar(10), date_of_birth date, "
           "created_time datetime(3) NULL, deleted_time datetime(3) NULL, nickname text, "
           "PRIMARY KEY (id))",
           "CREATE TABLE chat_tables (id varchar(255), name longtext, created_time datetime(3) "
           "NULL, deleted_time datetime(3) NULL, type tinyint, PRIMARY KEY (id))",
           "CREATE TABLE chat_members (user_table_id varchar(255), chat_table_id varchar(255), "
           "joined_time datetime(3) NULL, left_time datetime(3) NULL, read_up_to bigint, "
           "CONSTRAINT fk_chat_members_user_table FOREIGN KEY (user_table_id) REFERENCES "
           "user_tables(id))",
           "CREATE TABLE messages (id bigint AUTO_INCREMENT, user_table_id varchar(255), "
           "chat_table_id varchar(255), content longtext, PRIMARY KEY (id))",
           "INSERT INTO user_tables (id, username, gender, date_of_birth, nickname) VALUES "
           "('u1','alice','1','1990-01-02','ally'), ('u2','bob','0','1990-01-02',NULL)",
           "INSERT INTO chat_tables (id, name, type) VALUES ('c1','chat',1)",
           "INSERT INTO chat_members (user_table_id, chat_table_id, read_up_to) VALUES "
           "('u1','c1',1), ('u2','c1',NULL)",
           "INSERT INTO messages (id, user_table_id, chat_table_id, content) VALUES "
           "(1,'u2','c1','a'), (2,'u2','c1','b'), (3,'u1','c1','c')",
       }) {
    ASSERT_EQ(db.Exec(sql), "") << sql;
  }
  for (int run = 0; run < 2; ++run) {
    ServerProcess server(db);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    EXPECT_TRUE(server.WaitForOut("Migration done ..\n")) << server.Err();
  }
  auto row = db.Query(
      "SELECT username, gender, date_of_birth, nickname, email FROM user_tables WHERE id = 'u1'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "alice");
  EXPECT_EQ(row[0][1], "1");
  EXPECT_EQ(row[0][2], "1990-01-02");
  EXPECT_EQ(row[0][3], "ally");
  EXPECT_EQ(row[0][4], std::nullopt);
  EXPECT_EQ(db.Scalar("SELECT DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'user_tables' AND COLUMN_NAME = 'gender'"),
            "tinyint");
  EXPECT_NE(ForeignKeys(db).find("fk_chat_members_chat_table"), std::string::npos);
  // Each member's unread count is what the messages past its marker from
  // others make; the chat's newest message is found; a chat without a
  // recorded activity has none (0).
  auto members =
      db.Query("SELECT user_table_id, unread, activity FROM chat_members ORDER BY user_table_id");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0], (std::vector<std::optional<std::string>>{"u1", "1", "0"}));
  EXPECT_EQ(members[1], (std::vector<std::optional<std::string>>{"u2", "1", "0"}));
  EXPECT_EQ(db.Scalar("SELECT last_message_id FROM chat_tables WHERE id = 'c1'"), "3");
}

TEST(Migration, AFailingStepIsLoggedAndTheServiceRunsOn) {
  TestDatabase db;
  // A membership naming a chat that does not exist blocks the missing key.
  for (const char* sql : {
           "CREATE TABLE chat_members (user_table_id varchar(255), chat_table_id varchar(255), "
           "joined_time datetime(3) NULL, left_time datetime(3) NULL)",
           "INSERT INTO chat_members (user_table_id, chat_table_id) VALUES ('nobody','nochat')",
       }) {
    ASSERT_EQ(db.Exec(sql), "") << sql;
  }
  ServerProcess server(db);
  ASSERT_TRUE(server.WaitReady()) << server.Err();
  EXPECT_TRUE(server.WaitForErr("failed to migrate: Error 1452 (23000): ")) << server.Err();
  EXPECT_EQ(server.Out().find("Migration done .."), std::string::npos);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM chat_members"), "1");
}

TEST(Migration, DuplicatePairsFoldAndCollidingUsernamesStay) {
  TestDatabase db;
  const std::string smile = "\xF0\x9F\x98\x80\xF0\x9F\x98\x80zq";
  const std::string ghost = "\xF0\x9F\x91\xBB\xF0\x9F\x91\xBBzq";
  // An older schema: the default collation takes these two names for one,
  // and nothing keeps a user from being a member of a chat many times.
  for (const std::string& sql : std::vector<std::string>{
           "CREATE TABLE user_tables (id varchar(255), username longtext, first_name longtext, "
           "last_name longtext, password longtext, gender tinyint, email varchar(255), "
           "date_of_birth date, created_time datetime(3) NULL, deleted_time datetime(3) NULL, "
           "PRIMARY KEY (id))",
           "CREATE TABLE chat_tables (id varchar(255), name longtext, created_time datetime(3) "
           "NULL, deleted_time datetime(3) NULL, type tinyint, PRIMARY KEY (id))",
           "CREATE TABLE chat_members (user_table_id varchar(255), chat_table_id varchar(255), "
           "joined_time datetime(3) NULL, left_time datetime(3) NULL)",
           "CREATE TABLE contact_tables (user_table_id varchar(255), contact_id varchar(255))",
           "INSERT INTO user_tables (id, username) VALUES ('u1', '" + smile + "'), ('u2', '" +
               ghost + "'), ('u3', 'Same'), ('u4', 'same')",
           "INSERT INTO contact_tables VALUES ('u1','u4'), ('u1','u2'), ('u1','u4'), ('u1','u3'),"
           "('u1','u2'), ('u2','u1')",
           "INSERT INTO chat_tables (id, name, type) VALUES ('c1','one',1), ('c2','two',1)",
           "INSERT INTO chat_members VALUES "
           "('u1','c1','2024-03-01 10:00:00.000',NULL), ('u1','c1','2024-01-01 10:00:00.000',NULL),"
           "('u1','c1','2024-02-01 10:00:00.000','2024-02-02 10:00:00.000'),"
           "('u2','c1','2024-01-05 10:00:00.000',NULL), ('u1','c2','2024-01-07 10:00:00.000',NULL),"
           "('u2','c2','2024-04-01 10:00:00.000','2024-04-03 10:00:00.000'),"
           "('u2','c2','2024-04-02 10:00:00.000','2024-04-05 10:00:00.000')",
       }) {
    ASSERT_EQ(db.Exec(sql), "") << sql;
  }
  for (int run = 0; run < 2; ++run) {
    ServerProcess server(db);
    ASSERT_TRUE(server.WaitReady()) << server.Err();
    EXPECT_TRUE(server.WaitForOut("Migration done ..\n")) << server.Err();
    // Reported once, when the collation is applied.
    bool reported = server.Err().find("is shared by 2 accounts: u3,u4") != std::string::npos;
    EXPECT_EQ(reported, run == 0) << server.Err();
  }
  auto members = db.Query(
      "SELECT user_table_id, chat_table_id, joined_time, left_time FROM chat_members ORDER BY "
      "chat_table_id, user_table_id");
  auto text = [](const TestDatabase::Row& r) {
    std::string out;
    for (const auto& v : r) out += v.value_or("NULL") + " ";
    return out;
  };
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(text(members[0]), "u1 c1 2024-01-01 10:00:00.000 NULL ");
  EXPECT_EQ(text(members[1]), "u2 c1 2024-01-05 10:00:00.000 NULL ");
  EXPECT_EQ(text(members[2]), "u1 c2 2024-01-07 10:00:00.000 NULL ");
  EXPECT_EQ(text(members[3]), "u2 c2 2024-04-01 10:00:00.000 2024-04-05 10:00:00.000 ");
  EXPECT_NE(db.Exec("INSERT INTO chat_members (user_table_id, chat_table_id) VALUES ('u1','c1')"),
            "");
  // One link per pair, the first written, in the order written.
  auto links = db.Query(
      "SELECT CONCAT(user_table_id, '>', contact_id) FROM contact_tables ORDER BY stored_order");
  EXPECT_EQ(Column(links), (std::vector<std::string>{"u1>u4", "u1>u2", "u1>u3", "u2>u1"}));
  EXPECT_NE(db.Exec("INSERT INTO contact_tables (user_table_id, contact_id) VALUES ('u1','u2')"),
            "");
  for (const char* table : {"chat_members", "contact_tables"}) {
    EXPECT_EQ(db.Scalar(std::string("SELECT COUNT(*) FROM information_schema.STATISTICS WHERE "
                                    "TABLE_SCHEMA = DATABASE() AND INDEX_NAME = 'PRIMARY' AND "
                                    "TABLE_NAME = '") +
                        table + "'"),
              "2")
        << table;
  }
  // The older of the two accounts that share a name keeps it; no third
  // account can take it.
  EXPECT_EQ(db.Scalar("SELECT GROUP_CONCAT(id) FROM user_tables WHERE username_shared = 1"), "u4");
  EXPECT_NE(db.Exec("INSERT INTO user_tables (id, username) VALUES ('u5', 'SAME')"), "");
  // Every account is kept; the emoji names now differ, letter case still
  // does not.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM user_tables"), "4");
  EXPECT_EQ(db.Scalar("SELECT id FROM user_tables WHERE username = '" + ghost + "'"), "u2");
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM user_tables WHERE username = 'SAME'"), "2");
  EXPECT_EQ(db.Scalar("SELECT COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = 'user_tables' AND COLUMN_NAME = 'username'"),
            "utf8mb4_uca1400_as_ci");
}

}  // namespace
}  // namespace e2e
