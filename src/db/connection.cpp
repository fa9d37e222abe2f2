/*
 * Wraps one MySQL client link and runs prepared statements on it. Run takes a statement from the
 * cache through Prepared, binds the parameters, executes, and lets Outcome copy the rows or the
 * counts out. Failures on an open connection pass through Classify, which chooses the error kind
 * and marks the connection broken when the link can no longer be used. Times cross this boundary
 * as local wall-clock fields, converted by ToMysqlTime going in and ReadSlot coming out. Bound
 * buffers are reached through raw pointers, so they must stay in place until the library has
 * finished with them.
 */
#include "db/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <cstring>

#include "db/texts.hpp"

namespace db {
namespace {

// Session settings every connection starts with.
constexpr unsigned kConnectTimeoutSeconds = 3;
// Prepared statements kept per connection.
constexpr std::size_t kMaxCachedStatements = 128;

// Failures of the server's own work rather than of the data it was given:
// time-outs, a deadlock, a lack of resources, a statement cut short.
bool IsUnavailable(unsigned code) {
  switch (code) {
    case ER_LOCK_WAIT_TIMEOUT:
    case ER_LOCK_DEADLOCK:
    case ER_STATEMENT_TIMEOUT:
    case ER_QUERY_INTERRUPTED:
    case ER_LOCK_ABORTED:
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_OUT_OF_RESOURCES:
    case ER_OUTOFMEMORY:
    case ER_LOCK_TABLE_FULL:
      return true;
    default:
      return false;
  }
}

// Errors after which the link cannot be trusted with another statement: the
// server dropped it (a packet over its max_allowed_packet makes it close the
// link too), the protocol lost step, or the client library failed on it.
// Only the client's complaints about how a statement was used leave the
// link as it was.
bool IsLinkFailure(unsigned code) {
  // The comparison relies on the server numbering its network errors in one unbroken run.
  if (code >= ER_NET_PACKET_TOO_LARGE && code <= ER_NET_WRITE_INTERRUPTED) return true;
  // ER_UNKNOWN_COM_ERROR is how a Galera node that is not part of the
  // primary component (or still joining) refuses statements: the link is
  // given up, so that the next one goes through the front to a ready node.
  if (code == ER_CONNECTION_KILLED || code == ER_SERVER_SHUTDOWN ||
      code == ER_NET_OK_PACKET_TOO_LARGE || code == ER_UNKNOWN_COM_ERROR) {
    return true;
  }
  // The exceptions are listed and the rest counts as a failed link, so a client error not named
  // here costs a connection and does not leave a bad one in use.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) {
    switch (code) {
      case CR_NO_PREPARE_STMT:
      case CR_PARAMS_NOT_BOUND:
      case CR_INVALID_PARAMETER_NO:
      case CR_INVALID_BUFFER_USE:
      case CR_UNSUPPORTED_PARAM_TYPE:
      case CR_NO_DATA:
      case CR_NO_STMT_METADATA:
      case CR_NOT_IMPLEMENTED:
      case CR_NEW_STMT_METADATA:
        return false;
      default:
        return true;
    }
  }
  // Reached only for codes outside the client's main range; these network errors have a range of
  // their own.
  return code >= CR_ERR_NET_READ && code <= CR_ERR_NET_UNCOMPRESS;
}

MYSQL_TIME ToMysqlTime(common::Time t) {
  common::LocalTime lt = common::ToLocal(t);
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(lt.year);
  mt.month = static_cast<unsigned>(lt.month);
  mt.day = static_cast<unsigned>(lt.day);
  mt.hour = static_cast<unsigned>(lt.hour);
  mt.minute = static_cast<unsigned>(lt.minute);
  mt.second = static_cast<unsigned>(lt.second);
  // MySQL counts the fraction in microseconds: 123 ms is stored as 123000, and ReadSlot divides by
  // 1000 on the way back.
  mt.second_part = static_cast<unsigned long>(lt.millisecond) * 1000;
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

// The day is copied field by field with no zone conversion, so it cannot shift to a neighbouring
// day.
MYSQL_TIME ToMysqlDate(common::Date d) {
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned>(static_cast<int>(d.year()));
  mt.month = unsigned(d.month());
  mt.day = unsigned(d.day());
  mt.time_type = MYSQL_TIMESTAMP_DATE;
  return mt;
}

// Storage behind one bound input parameter.
struct InputSlot {
  long long number = 0;
  MYSQL_TIME time{};
  // The binding holds a pointer to this length, not a copy, so it must live as long as the binding
  // is used.
  unsigned long length = 0;
};

// Chooses which member of an OutputSlot the library fills and how ReadSlot turns it into a Value.
enum class ColumnKind { kInt, kText, kDateTime, kDate };

ColumnKind KindOf(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnKind::kInt;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_DATETIME2:
    case MYSQL_TYPE_TIMESTAMP2:
      return ColumnKind::kDateTime;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnKind::kDate;
    // Types without a case of their own, decimals and floating-point numbers among them, are
    // fetched as text, with the client library doing the conversion.
    default:
      return ColumnKind::kText;
  }
}

// Landing place for one column. The same slot is filled again by each fetch, so its content has to
// be copied out before the next row.
struct OutputSlot {
  ColumnKind kind = ColumnKind::kText;
  long long number = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Value ReadSlot(const OutputSlot& s) {
  // Tested first, because a NULL leaves no meaningful value in the other members.
  if (s.is_null) return std::monostate{};
  switch (s.kind) {
    case ColumnKind::kInt:
      return static_cast<std::int64_t>(s.number);
    case ColumnKind::kDateTime:
      // MySQL's zero date has month 0 and day 0, which is no calendar day FromLocal could convert,
      // so it maps to the unset time.
      if (s.time.year == 0 && s.time.month == 0 && s.time.day == 0) return common::kZeroTime;
      return common::FromLocal(static_cast<int>(s.time.year), static_cast<int>(s.time.month),
                               static_cast<int>(s.time.day), static_cast<int>(s.time.hour),
                               static_cast<int>(s.time.minute), static_cast<int>(s.time.second),
                               static_cast<int>(s.time.second_part / 1000));
    case ColumnKind::kDate: {
      common::Date d{std::chrono::year{static_cast<int>(s.time.year)},
                     std::chrono::month{s.time.month}, std::chrono::day{s.time.day}};
      // A date with a zero month or day, such as 0000-00-00, is not a valid day and becomes the
      // unset date.
      return d.ok() ? d : common::kZeroDate;
    }
    case ColumnKind::kText:
      // The length is capped at the buffer's size, so the copy cannot run past it. An empty text
      // has length 0 in a buffer of at least one byte and gives an empty string.
      return std::string(s.text.data(), std::min<unsigned long>(s.length, s.text.size()));
  }
  return std::monostate{};
}

// Points each input binding at its parameter's value, kept in `slots`.
void BindInputs(std::span<const Param> params, std::vector<MYSQL_BIND>& in,
                std::vector<InputSlot>& slots) {
  // The caller sizes `in` and `slots` to match `params`. The bindings point into the slots and
  // into the parameters' own strings, so none of them may move or be destroyed before the
  // statement has executed.
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = in[i];
    InputSlot& s = slots[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i].value;
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      s.number = *n;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.number;
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      s.length = text->size();
      b.buffer_type = MYSQL_TYPE_STRING;
      // The library's buffer field is not const because results use it as well; an input buffer is
      // only read.
      b.buffer = const_cast<char*>(text->data());
      b.buffer_length = text->size();
      // The length is passed explicitly, so a text containing zero bytes is sent whole.
      b.length = &s.length;
    } else if (const auto* t = std::get_if<common::Time>(&v)) {
      s.time = ToMysqlTime(*t);
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.time;
    } else if (const auto* d = std::get_if<common::Date>(&v)) {
      s.time = ToMysqlDate(*d);
      b.buffer_type = MYSQL_TYPE_DATE;
      b.buffer = &s.time;
    }
  }
}

// Points each result binding at the slot of its column's kind.
void BindOutputs(const MYSQL_FIELD* fields, std::vector<MYSQL_BIND>& outb,
                 std::vector<OutputSlot>& oslots) {
  for (std::size_t c = 0; c < outb.size(); ++c) {
    MYSQL_BIND& b = outb[c];
    OutputSlot& s = oslots[c];
    std::memset(&b, 0, sizeof b);
    // The kind is settled here once per column and kept in the slot, so that ReadSlot reads the
    // same member the library was told to fill.
    s.kind = KindOf(fields[c].type);
    b.is_null = &s.is_null;
    b.error = &s.error;
    b.length = &s.length;
    switch (s.kind) {
      case ColumnKind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.number;
        b.is_unsigned = (fields[c].flags & UNSIGNED_FLAG) != 0;
        break;
      case ColumnKind::kDateTime:
      case ColumnKind::kDate:
        b.buffer_type = s.kind == ColumnKind::kDate ? MYSQL_TYPE_DATE : MYSQL_TYPE_DATETIME;
        b.buffer = &s.time;
        break;
      case ColumnKind::kText:
        // max_length is the longest value in this result. It is filled in only because Prepared
        // sets STMT_ATTR_UPDATE_MAX_LENGTH and Outcome stores the result before binding. A column
        // of empty texts or NULLs reports 0, hence the minimum of 1.
        s.text.resize(std::max<unsigned long>(fields[c].max_length, 1));
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.text.data();
        b.buffer_length = s.text.size();
        break;
    }
  }
}

}  // namespace

// Sets the options on a fresh handle before connecting, since they take effect at connect time.
// Until the Connection is built at the end, this function owns the handle and has to close it when
// connecting fails.
common::Result<std::unique_ptr<Connection>> Connection::Open(const DataSource& source) {
  MYSQL* mysql = mysql_init(nullptr);
  if (mysql == nullptr) return common::Fail(std::string(kOutOfMemory));
  unsigned timeout = kConnectTimeoutSeconds;
  // One setting, in seconds, bounds each network read and write as well as the server's own limit
  // set below.
  unsigned rw_timeout = source.statement_timeout_s;
  my_bool no = 0;
  mysql_optionsv(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(mysql, MYSQL_OPT_READ_TIMEOUT, &rw_timeout);
  mysql_optionsv(mysql, MYSQL_OPT_WRITE_TIMEOUT, &rw_timeout);
  mysql_optionsv(mysql, MYSQL_OPT_RECONNECT, &no);  // a silent reconnect would lose statements
  mysql_optionsv(mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this the client library on Unix takes the host "localhost" to mean the local socket
  // and ignores the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql, MYSQL_OPT_PROTOCOL, &protocol);
  // CLIENT_FOUND_ROWS makes affected_rows count the rows matched, not those changed: an UPDATE
  // that writes the value a row already has reports 1 instead of 0.
  if (mysql_real_connect(mysql, source.host.c_str(), source.user.c_str(), source.password.c_str(),
                         source.database.c_str(), source.port, nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    unsigned code = mysql_errno(mysql);
    // The message is copied into a string here because mysql_error points into the handle, which
    // is closed just below. Codes under 2000 come from the server and are shown with their SQL
    // state.
    std::string text = mysql_sqlstate(mysql)[0] != '\0' && code < 2000
                           ? fmt::format(kServerErrorWithStateFormat, code, mysql_sqlstate(mysql),
                                         mysql_error(mysql))
                           : std::string(mysql_error(mysql));
    mysql_close(mysql);
    return common::Fail(common::Error(std::move(text), common::ErrorKind::kConnection));
  }
  // The server stops a statement at the same bound, so one that outlived
  // its client does not keep holding locks. Older servers lack the setting;
  // the client-side time-out above still holds then.
  std::string limit = fmt::format("SET SESSION max_statement_time = {}", rw_timeout);
  // The result is left unread on purpose, so a server that does not know the variable still yields
  // a usable connection.
  mysql_real_query(mysql, limit.data(), limit.size());
  return std::unique_ptr<Connection>(new Connection(mysql));
}

// Statements are closed first, while the link they belong to still exists; mysql_close does not
// free statement handles itself.
Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) mysql_stmt_close(stmt);
  mysql_close(mysql_);
}

std::string Connection::ServerVersion() const { return mysql_get_server_info(mysql_); }

// The checks run from weakest to strongest and a later match replaces an earlier one, so a link
// failure wins over the other kinds. Besides building the error this sets broken_, which Run reads
// afterwards.
common::Error Connection::Classify(unsigned code, const char* sqlstate, const char* message) {
  common::ErrorKind kind = common::ErrorKind::kOther;
  if (code == ER_DUP_ENTRY) kind = common::ErrorKind::kDuplicateKey;
  if (code == ER_ROW_IS_REFERENCED_2 || code == ER_NO_REFERENCED_ROW_2 ||
      code == ER_ROW_IS_REFERENCED || code == ER_NO_REFERENCED_ROW) {
    kind = common::ErrorKind::kForeignKey;
  }
  if (IsUnavailable(code)) kind = common::ErrorKind::kUnavailable;
  if (IsLinkFailure(code)) {
    broken_ = true;
    kind = common::ErrorKind::kConnection;
  }
  std::string text;
  // The client library numbers its errors from 2000, and their text is passed on without the
  // server's code and state.
  if (code >= 2000 && code < 3000) {
    text = message;  // the client library's own failure
  } else if (sqlstate != nullptr && sqlstate[0] != '\0') {
    text = fmt::format(kServerErrorWithStateFormat, code, sqlstate, message);
  } else {
    text = fmt::format(kServerErrorFormat, code, message);
  }
  common::Error e(std::move(text), kind);
  // Run compares this number with ER_NEED_REPREPARE to decide on a second attempt.
  e.WithServerCode(static_cast<int>(code));
  return e;
}

// Reads the error kept on the connection handle. Failures of a prepared statement are kept on the
// statement instead and go through StatementError. Either must be asked before another call on the
// same handle replaces the error.
common::Error Connection::ClientError() {
  return Classify(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
}

common::Error Connection::StatementError(MYSQL_STMT* stmt) {
  return Classify(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Sends the text without preparing it and does not fetch a result, so it suits statements that
// return no rows; an unread result set would make the next command fail as out of order.
common::Status Connection::Simple(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return common::Fail(ClientError());
  return {};
}

common::Status Connection::Ping() {
  // With automatic reconnection switched off in Open, a lost link shows up as an error here and is
  // not replaced by a new session without the prepared statements.
  if (mysql_ping(mysql_) != 0) return common::Fail(ClientError());
  return {};
}

// The cache is keyed by the exact SQL text and owns the handles. A returned pointer stays usable
// until Forget drops it or a later call empties the full cache, so callers must not keep it.
common::Result<MYSQL_STMT*> Connection::Prepared(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it != statements_.end()) return it->second;
  // When a new text arrives with 128 statements held, the whole cache is dropped and refilled as
  // statements are used again.
  if (statements_.size() >= kMaxCachedStatements) {
    // Statements whose text depends on a list's length (multi-row inserts,
    // IN lists) could otherwise pile up without bound on the server.
    for (auto& [text, cached] : statements_) mysql_stmt_close(cached);
    statements_.clear();
  }
  MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
  if (stmt == nullptr) return common::Fail(ClientError());
  if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
    // The error is taken before the statement is closed, because its text lives in the handle.
    common::Error e = StatementError(stmt);
    mysql_stmt_close(stmt);
    return common::Fail(std::move(e));
  }
  // Has the library record the longest value of each column while storing a result; BindOutputs
  // sizes its text buffers from that.
  my_bool update_max = 1;
  mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  statements_.emplace(std::string(sql), stmt);
  return stmt;
}

// Closes the handle and removes the entry together, so the cache never keeps a pointer to a closed
// statement. An unknown text is ignored.
void Connection::Forget(std::string_view sql) {
  auto it = statements_.find(std::string(sql));
  if (it == statements_.end()) return;
  mysql_stmt_close(it->second);
  statements_.erase(it);
}

// Executes at most twice. If the first execution answers ER_NEED_REPREPARE, the cached handle is
// forgotten and the loop prepares the same text afresh; a second such answer is returned as an
// error. Other failures are returned at once.
common::Result<StatementOutcome> Connection::Run(std::string_view sql,
                                                 std::span<const Param> params) {
  for (int attempt = 0;; ++attempt) {
    auto prepared = Prepared(sql);
    if (!prepared) return std::unexpected(prepared.error());
    MYSQL_STMT* stmt = *prepared;
    // The client library reads as many values as the statement has markers,
    // whatever was given: a mismatch is refused here, never sent.
    if (mysql_stmt_param_count(stmt) != params.size()) {
      return common::Fail(
          fmt::format(kParamCountFormat, mysql_stmt_param_count(stmt), params.size()));
    }

    std::vector<MYSQL_BIND> in(params.size());
    // Both vectors get their full size before binding and live past the execute call, which reads
    // through the pointers stored in them.
    std::vector<InputSlot> slots(params.size());
    BindInputs(params, in, slots);
    if (!in.empty() && mysql_stmt_bind_param(stmt, in.data()) != 0) {
      return common::Fail(StatementError(stmt));
    }
    if (mysql_stmt_execute(stmt) != 0) {
      common::Error e = StatementError(stmt);
      // The server asks for a fresh prepare after the table changed under it.
      if (e.ServerCode() == ER_NEED_REPREPARE && attempt == 0) {
        Forget(sql);
        continue;
      }
      // A handle from a failed link is not left in the cache to be used again.
      if (broken_) Forget(sql);
      return common::Fail(std::move(e));
    }
    return Outcome(stmt);
  }
}

// Copies everything out of the library's buffers, so the outcome stays valid when the cached
// statement is next executed.
common::Result<StatementOutcome> Connection::Outcome(MYSQL_STMT* stmt) {
  StatementOutcome out;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  // No metadata is taken to mean a statement without result columns, such as an INSERT; it yields
  // the row count and the generated id.
  if (meta == nullptr) {
    out.exec.affected_rows = mysql_stmt_affected_rows(stmt);
    out.exec.insert_id = mysql_stmt_insert_id(stmt);
    return out;
  }
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta_guard(meta, mysql_free_result);
  // Fetches the whole result to the client, which frees the link for other statements and makes
  // the row count and the longest column lengths known. It must come before BindOutputs.
  if (mysql_stmt_store_result(stmt) != 0) return FailAndFree(stmt);
  unsigned columns = mysql_num_fields(meta);
  std::vector<MYSQL_BIND> outb(columns);
  std::vector<OutputSlot> oslots(columns);
  BindOutputs(mysql_fetch_fields(meta), outb, oslots);
  if (mysql_stmt_bind_result(stmt, outb.data()) != 0) return FailAndFree(stmt);
  out.rows.reserve(mysql_stmt_num_rows(stmt));
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    // 1 is an error and MYSQL_NO_DATA the end. Other codes, including the one for truncated data,
    // are read as a row.
    if (rc == 1) return FailAndFree(stmt);
    Row row;
    row.values.reserve(columns);
    for (unsigned c = 0; c < columns; ++c) row.values.push_back(ReadSlot(oslots[c]));
    out.rows.push_back(std::move(row));
  }
  // Releases the stored rows but keeps the statement prepared for the next Run.
  mysql_stmt_free_result(stmt);
  return out;
}

std::unexpected<common::Error> Connection::FailAndFree(MYSQL_STMT* stmt) {
  // Taken before the result is freed, since that call may reset the statement's error.
  common::Error e = StatementError(stmt);
  mysql_stmt_free_result(stmt);
  return common::Fail(std::move(e));
}

}  // namespace db
