#pragma once
// What every tool run receives besides its arguments: the read-only library, the people
// known by voice and the calendar whose zone every local time is printed and read in,
// with the argument readers and text pieces the seven tools share. Built once at
// start-up and never changed; used from the server's one thread.
//
// Every problem with an argument is a ToolError whose message tells the assistant what
// to pass instead; limit, cursor and flag readers never fail. Database errors are thrown
// unchanged (they are not the assistant's to fix).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/MCP/MCPDateField.hpp"
#include "Models/Voiceprint.hpp"
#include "Protocol/JSONValue.hpp"
#include "Render/Calendar.hpp"

namespace vorn {

struct ToolContext {
  AppDatabase db;
  std::vector<Voiceprint> voiceprints;  // in the voiceprint file's order
  Calendar calendar;

  struct DateRange {
    std::optional<Date> since;
    std::optional<Date> until;
    MCPDateField field = MCPDateField::added;
    friend bool operator==(const DateRange&, const DateRange&) = default;
  };

  // Reads "date_field", "since" and "until" (in this order) against the current time.
  DateRange dateRange(const JSONValue& arguments) const;
  // The same against a given instant.
  DateRange dateRange(const JSONValue& arguments, Date now) const;
  // "limit" as an integer clamped to 1…max, or the default (not clamped).
  static std::int64_t limit(const JSONValue& arguments, std::int64_t defaultValue, std::int64_t max);
  // The row offset carried by "cursor"; 0 for an absent or unreadable cursor.
  static std::int64_t offset(const JSONValue& arguments);
  // "Showing <from>–<to> of <total>. Next cursor: "<cursor>"", or none on the last page.
  static std::optional<std::string> moreNote(std::int64_t shown, std::int64_t offset, std::int64_t total);
  // The cursor of a page that starts at `offset`.
  static std::string cursor(std::int64_t offset);
  // The title, the filters and the time-zone note, joined by " · ".
  std::string header(const std::string& title, const std::vector<std::string>& filters) const;
  std::string header(const std::string& title, const std::vector<std::string>& filters, Date now) const;
  // Zero or one filter text naming the range ("added since …", "happened … – …").
  std::vector<std::string> rangeNote(const std::optional<Date>& since, const std::optional<Date>& until,
                                     MCPDateField field) const;
  // The meeting an ID prefix of at least 6 characters names.
  UUID resolveMeeting(std::string_view text) const;
  // The voiceprint a name, ID prefix or part of a name names.
  const Voiceprint& resolvePerson(std::string_view text) const;
};

}  // namespace vorn
