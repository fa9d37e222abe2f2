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
  return {name, "datetime(3) NULL", "datetime", {}, 3};
}

std::string ColumnList(const TableDef& table, std::initializer_list<std::string_view> blank,
                       std::string_view alias) {
  std::string list;
  for (const auto& c : table.columns) {
    if (!list.empty()) list += ',';
    if (std::find(blank.begin(), blank.end(), c.name) != blank.end()) {
      list += "NULL";
    } else {
      if (!alias.empty()) list += fmt::format("{}.", alias);
      list += fmt::format("`{}`", c.name);
    }
  }
  return list;
}

std::string InsertStatement(const TableDef& table) {
  std::string marks;
  for (std::size_t i = 0; i < table.columns.size(); ++i) marks += i == 0 ? "?" : ",?";
  return fmt::format("INSERT INTO `{}` ({}) VALUES ({})", table.name, ColumnList(table), marks);
}

}  // namespace db
