#include "db/session.hpp"

#include <chrono>

#include "db/texts.hpp"
#include "db/trace.hpp"

namespace db {

common::Result<Connection*> Session::Conn() {
  if (lease_ && (*lease_)->Broken()) lease_.reset();
  if (!lease_) {
    auto lease = pool_.Acquire();
    if (!lease) return std::unexpected(lease.error());
    lease_.emplace(std::move(*lease));
    lease_used_ = false;
    ++leases_taken_;
  }
  return &**lease_;
}

common::Result<StatementOutcome> Session::Run(std::string_view sql, Params params,
                                              const std::source_location& where, bool first_row,
                                              bool read) {
  auto outcome = RunOnce(sql, params, where, first_row);
  UnitDone();
  // A link that the server closed while the connection sat idle fails the
  // first statement; nothing of this session ran on it yet, so a read is
  // safely repeated once on a fresh connection. A write is never repeated:
  // it may have been applied before the link broke.
  if (!outcome && read && retry_allowed_ && outcome.error().Is(common::ErrorKind::kConnection)) {
    outcome = RunOnce(sql, params, where, first_row);
    UnitDone();
  }
  return outcome;
}

common::Result<StatementOutcome> Session::RunOnce(std::string_view sql, Params params,
                                                  const std::source_location& where,
                                                  bool first_row) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  retry_allowed_ = false;
  auto conn = Conn();
  if (!conn) {
    pool_.CountFailedStatement();
    TraceFailure(where, conn.error(), elapsed(), std::nullopt, sql, params);
    return std::unexpected(conn.error());
  }
  retry_allowed_ = !lease_used_ && lease_->Reused();
  lease_used_ = true;
  auto outcome = (*conn)->Run(sql, params);
  double ms = elapsed();
  if (!outcome) {
    pool_.CountFailedStatement();
    TraceFailure(where, outcome.error(), ms, std::nullopt, sql, params);
    // A broken link is closed now rather than when the session ends.
    if ((*conn)->Broken()) lease_.reset();
    return outcome;
  }
  retry_allowed_ = false;
  std::uint64_t rows = outcome->rows.empty() ? outcome->exec.affected_rows : outcome->rows.size();
  if (first_row && outcome->rows.empty()) {
    TraceFailure(where, common::NotFoundError(), ms, 0, sql, params);
    return common::Fail(common::NotFoundError());
  }
  if (ms > static_cast<double>(kSlowStatement.count())) {
    pool_.CountSlowStatement();
    TraceSlow(where, ms, rows, sql, params);
  }
  return outcome;
}

common::Result<std::vector<Row>> Session::Query(std::string_view sql, Params params,
                                                std::source_location where) {
  auto outcome = Run(sql, params, where, false, true);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->rows);
}

common::Result<Row> Session::First(std::string_view sql, Params params,
                                   std::source_location where) {
  auto outcome = Run(sql, params, where, true, true);
  if (!outcome) return std::unexpected(outcome.error());
  return std::move(outcome->rows.front());
}

common::Result<ExecResult> Session::Exec(std::string_view sql, Params params,
                                         std::source_location where) {
  auto outcome = Run(sql, params, where, false, false);
  if (!outcome) return std::unexpected(outcome.error());
  return outcome->exec;
}

common::Result<ExecResult> Session::ExecCommitting(std::string_view sql,
                                                   std::initializer_list<Param> params,
                                                   std::source_location where) {
  ++depth_;
  auto outcome = Exec(sql, params, where);
  if (!outcome && lease_ && !(*lease_)->Broken()) (void)(*lease_)->Simple("ROLLBACK");
  --depth_;
  UnitDone();
  return outcome;
}

common::Status Session::Transaction(const std::function<common::Status()>& body) {
  ++depth_;
  common::Status result = InTransaction(body);
  --depth_;
  UnitDone();
  return result;
}

common::Status Session::InTransaction(const std::function<common::Status()>& body) {
  auto conn = Conn();
  if (!conn) return std::unexpected(conn.error());
  lease_used_ = true;
  const std::uint64_t lease = leases_taken_;
  if (auto begun = (*conn)->Simple("START TRANSACTION"); !begun) return begun;
  common::Status result = body();
  if (!lease_ || (*lease_)->Broken() || leases_taken_ != lease) {
    // The link broke inside the transaction; the server has rolled it back.
    return result ? common::Fail(common::Error(std::string(kTransactionLostConnection),
                                               common::ErrorKind::kConnection))
                  : result;
  }
  if (!result) {
    (void)(*conn)->Simple("ROLLBACK");
    return result;
  }
  if (auto committed = (*conn)->Simple("COMMIT"); !committed) return committed;
  return {};
}

common::Status Session::WithNamedLock(std::string_view name, int timeout_seconds,
                                      const std::function<common::Status()>& body,
                                      std::source_location where) {
  // The lock belongs to the connection: it is kept from the GET_LOCK on.
  ++depth_;
  common::Status result = UnderNamedLock(name, timeout_seconds, body, where);
  --depth_;
  UnitDone();
  return result;
}

common::Status Session::UnderNamedLock(std::string_view name, int timeout_seconds,
                                       const std::function<common::Status()>& body,
                                       const std::source_location& where) {
  // Lock names are server-wide; scoping them by database keeps services on
  // different databases of one server out of each other's way.
  auto got =
      First("SELECT GET_LOCK(SHA1(CONCAT(DATABASE(), '/', ?)), ?)", {name, timeout_seconds}, where);
  if (!got) return std::unexpected(got.error());
  if (got->Int(0) != 1) {
    return common::Fail(common::Error(std::string(kLockTimedOut) + std::string(name),
                                      common::ErrorKind::kUnavailable));
  }
  common::Status result = body();
  // A broken link has already released the lock on the server's side.
  if (lease_ && !(*lease_)->Broken()) {
    (void)Query("SELECT RELEASE_LOCK(SHA1(CONCAT(DATABASE(), '/', ?)))", {name}, where);
  }
  return result;
}

}  // namespace db
