// Contact lists: one-way links from an owner to another user, one row of
// contact_tables each. The pair is the table's primary key, which keeps each
// link single however many processes or database nodes add it at once.
#include <fmt/format.h>

#include <source_location>
#include <variant>

#include "log/log.hpp"
#include "store/store.hpp"
#include "store/tables.hpp"
#include "store/texts.hpp"
#include "text/ascii.hpp"

namespace store {
namespace {

// Identifiers that name one account: the database compares them without
// regard to letter case.
bool SameIds(std::string_view a, std::string_view b) { return text::EqualsIgnoringAsciiCase(a, b); }

// Whether the link exists. A missing link is no failure; it is noted on the
// log. Equal identifiers are refused before anything is read.
common::Result<bool> IsContactExist(db::Session& session, std::string_view user_id,
                                    std::string_view contact_id,
                                    std::source_location where = std::source_location::current()) {
  if (SameIds(user_id, contact_id)) return common::Fail(std::string(kSameIds));
  auto row = session.First(
      "SELECT `user_table_id`,`contact_id` FROM `contact_tables` WHERE user_table_id = ? AND "
      "contact_id = ? ORDER BY `contact_tables`.`user_table_id` LIMIT 1",
      {user_id, contact_id}, where);
  if (row) return true;
  if (row.error().Is(common::ErrorKind::kNotFound)) {
    logging::Print(kLogContactNotFound);
    return false;
  }
  return common::Fail(common::Error::Wrap(kFindContactFailed, row.error()));
}

}  // namespace

common::Status Store::AddContact(std::string_view user_id, std::string_view contact_id) {
  auto exists = IsContactExist(session_, user_id, contact_id);
  if (!exists) {
    return common::Fail(common::Error::Wrap(kContactTestFailed, exists.error()));
  }
  if (*exists) return common::Fail(std::string(kContactExists));
  static const std::string insert = db::InsertStatement(ContactTables());
  auto inserted = session_.Exec(insert, {user_id, contact_id});
  if (!inserted) {
    // Added by a simultaneous request since the test: the same answer as
    // when the test had found it.
    if (inserted.error().Is(common::ErrorKind::kDuplicateKey)) {
      return common::Fail(std::string(kContactExists));
    }
    logging::Print(kLogCreateContact);
    return common::Fail(common::Error::Wrap(kAddContactFailed, inserted.error()));
  }
  return {};
}

common::Result<std::vector<ContactTable>> Store::GetUserContacts(std::string_view user_id) {
  // The links and their contacts' rows in one statement. The join lets the
  // database pair each link with its user under the same comparison the
  // foreign key used, and keeps the links in stored order.
  // The contact's password and deletion time are never sent.
  static const std::string sql = fmt::format(
      "SELECT c.`user_table_id`,c.`contact_id`,{} "
      "FROM `contact_tables` c LEFT JOIN `user_tables` u ON u.`id` = c.`contact_id` "
      "WHERE c.user_table_id = ? ORDER BY c.`stored_order`",
      db::ColumnList(UserTables(), {"password", "deleted_time"}, "u"));
  auto rows = session_.Query(sql, {user_id});
  if (!rows) return common::Fail(common::Error::Wrap(kGetContactsFailed, rows.error()));
  std::vector<ContactTable> links;
  links.reserve(rows->size());
  for (const auto& r : *rows) {
    if (std::holds_alternative<std::monostate>(r.values.at(2))) {
      // The contact's row is gone: the same failure as reading it alone.
      return common::Fail(common::Error::Wrap(
          kFillContactFailed, common::Error::Wrap(kReadUserFailed, common::NotFoundError())));
    }
    ContactTable link;
    link.user_table_id = r.Text(0);
    link.contact_id = r.Text(1);
    link.contact = UserFromRow(r, 2);
    links.push_back(std::move(link));
  }
  return links;
}

common::Status Store::DeleteContact(std::string_view user_id, std::string_view contact_id) {
  auto exists = IsContactExist(session_, user_id, contact_id);
  if (!exists) {
    return common::Fail(common::Error::Wrap(kContactTestFailed, exists.error()));
  }
  if (!*exists) return common::Fail(std::string(kContactToDeleteMissing));
  auto deleted =
      session_.Exec("DELETE FROM `contact_tables` WHERE user_table_id = ? AND contact_id = ?",
                    {user_id, contact_id});
  if (!deleted) return common::Fail(common::Error::Wrap(kDeleteContactFailed, deleted.error()));
  return {};
}

}  // namespace store
