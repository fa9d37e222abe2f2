/*
 * Supplies ready-made column descriptions and derives SQL text from a table description.
 * ColumnList, SelectedColumnCount and InsertStatement leave out internal columns by the same test,
 * so names, count and placeholders agree. Values for an insert must therefore be bound in the
 * order of the remaining columns.
 */
#include "db/schema.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace db {

ColumnDef IdColumn() { return {"id", "varchar(255)", "varchar", 255, {}, true}; }
ColumnDef VarcharColumn(std::string_view name) {
  return {name, "varchar(255)", "varchar", 255, {}};
}
ColumnDef LongTextColumn(std::string_view name) { return {name, "longtext", "longtext", {}, {}}; }
ColumnDef TinyIntColumn(std::string_view name) { return {name, "tinyint", "tinyint", {}, {}}; }
ColumnDef BigIntColumn(std::string_view name) { return {name, "bigint", "bigint", {}, {}}; }
ColumnDef DateColumn(std::string_view name) { return {name, "date", "date", {}, {}}; }
ColumnDef DateTimeColumn(std::string_view name) {
  // The SQL type and the expected precision must agree on 3, or the migration would find a
  // difference and alter the column on each run.
  return {name, "datetime(3) NULL", "datetime", {}, 3};
}

std::string ColumnList(const TableDef& table, std::initializer_list<std::string_view> blank,
                       std::string_view alias) {
  std::string list;
  for (const auto& c : table.columns) {
    if (c.internal) continue;
    if (!list.empty()) list += ',';
    if (std::find(blank.begin(), blank.end(), c.name) != blank.end()) {
      // NULL takes no alias: columns id and body with body blanked and alias c give c.`id`,NULL.
      list += "NULL";
    } else {
      if (!alias.empty()) list += fmt::format("{}.", alias);
      list += fmt::format("`{}`", c.name);
    }
  }
  return list;
}

std::size_t SelectedColumnCount(const TableDef& table) {
  return static_cast<std::size_t>(std::count_if(table.columns.begin(), table.columns.end(),
                                                [](const ColumnDef& c) { return !c.internal; }));
}

std::string InsertStatement(const TableDef& table) {
  std::string marks;
  for (const auto& c : table.columns) {
    // Three columns that are not internal give ?,?,? here.
    if (!c.internal) marks += marks.empty() ? "?" : ",?";
  }
  return fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table.name, ColumnList(table), marks);
}

}  // namespace db
