#include "db/session.hpp"

#include <mysqld_error.h>

#include <chrono>
#include <random>
#include <thread>

#include "db/texts.hpp"
#include "db/trace.hpp"

namespace db {
namespace {

// The server rolled the whole unit back: a deadlock, or a write that lost
// certification on a Galera cluster (reported with the same code).
bool IsConflict(const common::Error& e) { return e.ServerCode() == ER_LOCK_DEADLOCK; }

// A random wait that grows with each retry, so that the writes that met
// do not meet again.
void WaitBeforeRetry(int retry) {
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int> ms(1, 10 << retry);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

// Runs `attempt` until it succeeds, fails other than by a conflict, or has
// been retried kConflictRetries times. `outermost`: the unit is not part of
// an enclosing transaction (whose rollback would have undone more than it).
template <typename Attempt>
auto RetryConflicts(bool outermost, const Attempt& attempt) {
  auto result = attempt();
  for (int retry = 1;
       outermost && !result && IsConflict(result.error()) && retry <= kConflictRetries; ++retry) {
    WaitBeforeRetry(retry);
    result = attempt();
  }
  return result;
}

}  // namespace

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
  auto outcome = RetryConflicts(depth_ == 0, [&] {
    auto once = RunOnce(sql, params, where, first_row);
    UnitDone();
    return once;
  });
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
  return RetryConflicts(depth_ == 0, [&] {
    ++depth_;
    auto outcome = Exec(sql, params, where);
    if (!outcome && lease_ && !(*lease_)->Broken()) (void)(*lease_)->Simple("ROLLBACK");
    --depth_;
    UnitDone();
    return outcome;
  });
}

common::Status Session::Transaction(const std::function<common::Status()>& body) {
  return RetryConflicts(depth_ == 0, [&] {
    ++depth_;
    common::Status result = InTransaction(body);
    --depth_;
    UnitDone();
    return result;
  });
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

}  // namespace db
