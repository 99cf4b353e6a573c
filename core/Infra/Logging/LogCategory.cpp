/*
 * Converts log categories to their text and back through one table indexed by the enum's value.
 */
#include "Infra/Logging/LogCategory.hpp"

namespace vorn {

namespace {

// Must keep the enum's declaration order, as both directions rely on position: asr is 3, so entry
// 3 is "asr".
constexpr std::array<std::string_view, 16> kRawValues = {
    "capture", "recording", "live",   "asr",         "lid",     "speaker", "voiceprint", "summary",
    "import",  "playback",  "models", "persistence", "updater", "mcp",     "detection",  "ui",
};

}  // namespace

std::string_view rawValue(LogCategory category) { return kRawValues[static_cast<std::size_t>(category)]; }

std::optional<LogCategory> logCategoryFromRawValue(std::string_view raw) {
  for (std::size_t i = 0; i < kRawValues.size(); ++i) {
    if (kRawValues[i] == raw) return allLogCategories[i];
  }
  return std::nullopt;
}

}  // namespace vorn
