#pragma once
// The plain-text forms shared by every tool answer: local times, durations, offsets
// inside a meeting and their reading back, the time-zone note. Pure functions; the
// calendar passed in is the tool context's, whose zone every printed time is in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"
#include "Models/MeetingSource.hpp"
#include "Models/MeetingState.hpp"
#include "Render/Calendar.hpp"

namespace vorn::Format {

// "yyyy-MM-dd HH:mm" in the calendar's zone.
std::string dateTime(Date date, const Calendar& calendar);
// "yyyy-MM-dd" in the calendar's zone.
std::string date(Date date, const Calendar& calendar);
// "times in <zone> (<sign><hh>:<mm>)" with the zone's offset at `now`.
std::string timezoneNote(const Calendar& calendar, Date now = Date::now());

// A meeting's length: "42s", "3m07s", "1h30m" (negative counts as 0; whole seconds).
std::string duration(std::int64_t ms);
// An offset inside a meeting: "05:07" below an hour, else "1:02:03" (negative as 0).
std::string timestamp(std::int64_t ms);
// Reads an offset given by the assistant: milliseconds ("1500"; negative gives 0) or
// "MM:SS" / "HH:MM:SS" (empty pieces dropped, parts unbounded and may be negative).
// Throws ToolError naming `field` for anything else.
std::int64_t parseTimestamp(std::string_view text, std::string_view field);

// The label of a source: "zoom", "Google Meet", "Slack huddle", "Chrome call", …
std::string_view source(MeetingSource source);
// "still recording", "still transcribing", "processing failed: <reason on one line>";
// none for a meeting waiting for its summary or done.
std::optional<std::string> stateNote(const MeetingState& state);

// Reads a whole decimal integer: an optional "+" or "-", then ASCII digits only, within
// the signed 64-bit range.
std::optional<std::int64_t> parseInteger(std::string_view text);

}  // namespace vorn::Format
