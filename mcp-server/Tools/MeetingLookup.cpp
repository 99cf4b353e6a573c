/*
 * Runs the two lookups as queries with bound values, so the caller's text never becomes part of
 * the SQL.
 */
#include "Tools/MeetingLookup.hpp"

#include <cctype>

#include "Infra/Database/MeetingRecord.hpp"

namespace vorn::MeetingLookup {

std::vector<UUID> resolveMeetingIDs(const AppDatabase& db, std::string_view prefix) {
  if (prefix.empty()) return {};
  std::string pattern;
  for (char c : prefix) {
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    // The cast to unsigned char is needed because toupper is undefined for negative values. For
    // example, "3a_7" becomes "3A\_7%", where only the final "%" is a wildcard.
    pattern += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  pattern += '%';
  return db.writer->read([&](Connection& connection) {
    std::vector<UUID> ids;
    for (const auto& text : connection.fetchAll<std::string>(
             "SELECT id FROM meetings WHERE id LIKE ? ESCAPE '\\' ORDER BY id LIMIT 10", {pattern})) {
      if (auto id = UUID::parse(text)) ids.push_back(*id);
    }
    return ids;
  });
}

std::vector<Meeting> meetings(const AppDatabase& db, const std::vector<UUID>& ids) {
  if (ids.empty()) return {};
  return db.writer->read([&](Connection& connection) {
    std::vector<Meeting> found;
    // One query per ID keeps the order of the input.
    for (const auto& id : ids) {
      if (auto record = connection.fetchRecord<MeetingRecord>("SELECT * FROM meetings WHERE id = ?", {id.uuidString()})) {
        found.push_back(record->meeting());
      }
    }
    return found;
  });
}

}  // namespace vorn::MeetingLookup
