#pragma once
// One log record and its text forms: the JSON line of the rolling log file, the plain
// message of the system log and of signposts, and the standard-error line of the mirror.
// Pure formatting; plain value, safe to copy between threads.
//
//   LogRuntime::shared().emit(LogEvent{Date::now(), LogLevel::error, LogCategory::persistence,
//                                      meeting.shortID(), "transcript.saveFailed",
//                                      {{"error", LogValue::error(e)}}},
//                             /*persist=*/true);

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Infra/Date.hpp"
#include "Infra/Logging/LogCategory.hpp"
#include "Infra/Logging/LogLevel.hpp"
#include "Infra/Logging/LogMetadata.hpp"
#include "Infra/Logging/LogStaticText.hpp"

namespace vorn {

struct LogEvent {
  Date timestamp;
  LogLevel level = LogLevel::debug;
  LogCategory category = LogCategory::ui;
  // The short identifier of the meeting the event belongs to; none when it belongs to none.
  std::optional<std::string> meeting;
  LogStaticText event = "";
  LogMetadata metadata;

  // The member names of the line itself. A metadata key equal to one of them is written
  // with "_" appended in the JSON line.
  static constexpr std::array<std::string_view, 5> reservedKeys = {"ts", "level", "category", "meeting", "event"};

  // One compact JSON object, without the line feed:
  // {"ts":…,"level":…,"category":…[,"meeting":…],"event":…, then one member per pair}.
  std::string jsonLine() const;
  // The event name, " meeting=" and the meeting when there is one, then " key=value" per pair.
  std::string message() const;
  // "[level category] message" and a line feed.
  std::string standardErrorLine() const;

  // "2026-03-04T05:06:07.089Z": UTC, milliseconds cut (never rounded).
  static std::string iso8601(Date instant);

  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

}  // namespace vorn
