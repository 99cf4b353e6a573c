/*
 * Turns a live database into text that can be compared with plain string equality. Tables are
 * visited in name order; for each, the column, foreign key and index reports are run on the same
 * connection and joined into one description. Along the way it tallies the indexes made by CREATE
 * INDEX and notes the tables whose stored SQL says AUTOINCREMENT.
 */
#pragma once
// A readable description of a database's schema, made from SQLite's own reports
// (PRAGMA table_info, foreign_key_list, index_list, index_info), for comparing a schema
// with its design.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Database/Connection.hpp"

namespace vorn {

struct SchemaDump {
  // table → "columns || references || indexes", each part's items joined (see SchemaTest).
  std::map<std::string, std::string> tables;
  std::vector<std::string> autoincrementTables;
  int namedIndexCount = 0;  // indexes made by CREATE INDEX
};

inline SchemaDump dumpSchema(Connection& c) {
  SchemaDump dump;
  // The second pattern hides the shadow tables FTS5 keeps for the search table, such as
  // search_index_config. It needs at least one character after "search_index", so search_index
  // itself is still listed.
  auto names = c.fetchAll<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'search_index_%' ORDER BY name");
  for (const auto& table : names) {
    std::string columns;
    c.prepare("SELECT * FROM pragma_table_info(?)").forEachRow({table}, [&](const Row& r) {
      std::string column = r.get<std::string>("name");
      std::string type = r.get<std::string>("type");
      if (!type.empty()) column += " " + type;
      if (r.get<bool>("notnull")) column += " NOT NULL";
      if (auto d = r.get<std::optional<std::string>>("dflt_value")) column += " DEFAULT " + *d;
      // pk is the column's 1-based place in the primary key and 0 outside it, so a composite key
      // marks each of its columns.
      if (r.get<std::int64_t>("pk")) column += " PK";
      columns += (columns.empty() ? "" : " | ") + column;
    });
    std::vector<std::string> references;
    c.prepare("SELECT * FROM pragma_foreign_key_list(?)").forEachRow({table}, [&](const Row& r) {
      // "to" is NULL when the reference names no parent column, and then shows as "?".
      references.push_back(r.get<std::string>("from") + " → " + r.get<std::string>("table") + "(" +
                           r.get<std::optional<std::string>>("to").value_or("?") + ") ON DELETE " +
                           r.get<std::string>("on_delete") +
                           (r.get<std::string>("on_update") != "NO ACTION" ? " ON UPDATE " + r.get<std::string>("on_update") : ""));
    });
    std::vector<std::string> indexes;
    c.prepare("SELECT * FROM pragma_index_list(?)").forEachRow({table}, [&](const Row& r) {
      // Primary key indexes are implied by the PK marks. An index from a UNIQUE constraint has
      // origin "u": it is listed but not counted.
      if (r.get<std::string>("origin") == "pk") return;
      std::string name = r.get<std::string>("name");
      if (r.get<std::string>("origin") == "c") ++dump.namedIndexCount;
      std::string cols;
      c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno").forEachRow({name}, [&](const Row& i) {
        cols += (cols.empty() ? "" : ", ") + i.get<std::string>("name");
      });
      indexes.push_back(name + (r.get<bool>("unique") ? " UNIQUE" : "") + "(" + cols + ")");
    });
    // Sorting keeps the text independent of the order in which SQLite reports references and
    // indexes.
    std::sort(references.begin(), references.end());
    std::sort(indexes.begin(), indexes.end());
    auto join = [](const std::vector<std::string>& items) {
      std::string out;
      for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
      return out;
    };
    std::string description = columns;
    if (!references.empty()) description += " || " + join(references);
    if (!indexes.empty()) description += " || " + join(indexes);
    dump.tables[table] = description;
    auto sql = c.fetchOne<std::string>("SELECT sql FROM sqlite_master WHERE name = ?", {table});
    if (sql && sql->find("AUTOINCREMENT") != std::string::npos) dump.autoincrementTables.push_back(table);
  }
  return dump;
}

}  // namespace vorn
