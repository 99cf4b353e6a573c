#pragma once
// The area of the program that speaks. Each category has one system-log channel; its raw
// value is the category text of every log form.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn {

enum class LogCategory : std::uint8_t {
  capture,
  recording,
  live,
  asr,
  lid,
  speaker,
  voiceprint,
  summary,
  import,
  playback,
  models,
  persistence,
  updater,
  mcp,
  detection,
  ui,
};

// Every category, in declaration order.
inline constexpr std::array<LogCategory, 16> allLogCategories = {
    LogCategory::capture,  LogCategory::recording, LogCategory::live,        LogCategory::asr,
    LogCategory::lid,      LogCategory::speaker,   LogCategory::voiceprint,  LogCategory::summary,
    LogCategory::import,   LogCategory::playback,  LogCategory::models,      LogCategory::persistence,
    LogCategory::updater,  LogCategory::mcp,       LogCategory::detection,   LogCategory::ui,
};

// The case name: "capture", "recording", ... "ui".
std::string_view rawValue(LogCategory category);
// The category whose raw value is exactly `raw`; none for any other text.
std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw);
// The category's log tag: its raw value.
inline std::string_view logTagValue(LogCategory category) { return rawValue(category); }

}  // namespace vorn
