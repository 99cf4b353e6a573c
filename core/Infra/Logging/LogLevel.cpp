/*
 * Converts log levels from integers and to text.
 */
#include "Infra/Logging/LogLevel.hpp"

namespace vorn {

std::optional<LogLevel> logLevelFromRawValue(int raw) {
  // Checked before the cast, which would otherwise wrap to eight bits and turn 256 into debug.
  if (raw < 0 || raw > 5) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

std::string_view logTagValue(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "debug";
}

}  // namespace vorn
