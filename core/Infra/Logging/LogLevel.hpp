#pragma once
// How severe a log event is, from debug (0) to fault (5). Levels compare by their raw
// value (LogLevel::debug < LogLevel::fault).

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn {

enum class LogLevel : std::uint8_t { debug = 0, info = 1, notice = 2, warning = 3, error = 4, fault = 5 };

constexpr int rawValue(LogLevel level) { return static_cast<int>(level); }
// The level of a raw value 0 to 5; none for any other integer.
std::optional<LogLevel> logLevelFromRawValue(int raw);
// "debug", "info", "notice", "warning", "error" or "fault": the text of the file line
// and of the standard-error line. Also the level's log tag.
std::string_view logTagValue(LogLevel level);

}  // namespace vorn
