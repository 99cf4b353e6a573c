#pragma once
// Small text helpers the tools' renderings share. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Models/Meeting.hpp"

namespace vorn::ToolText {

// "<n> <noun>", with an "s" unless n is 1: "1 meeting", "0 meetings", "2 open todos".
inline std::string counted(std::int64_t n, std::string_view noun) {
  return std::to_string(n) + " " + std::string(noun) + (n == 1 ? "" : "s");
}

inline std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += separator;
    text += parts[i];
  }
  return text;
}

// Whether the conversation time is worth naming: an import that entered the library more
// than an hour apart from when it was recorded.
inline bool importedLongAfter(const Meeting& meeting) {
  double gap = meeting.createdAt.timeIntervalSinceReferenceDate - meeting.startedAt.timeIntervalSinceReferenceDate;
  return meeting.source == MeetingSource::imported && (gap > 3600 || gap < -3600);
}

}  // namespace vorn::ToolText
