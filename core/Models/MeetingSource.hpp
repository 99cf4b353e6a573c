#pragma once
// Where a meeting came from: a call in a conferencing client or browser found by meeting
// detection, a manual recording, or an imported file. The raw value (also the JSON form
// and the log tag) is the case name; equality and hashing are by case.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class MeetingSource {
  feishu, tencent, zoom, teams, meet, slack, dingtalk,
  chrome, safari, edge, brave, arc, ego,
  manual, imported,
};

template <>
struct RawValues<MeetingSource> {
  static constexpr std::array<std::string_view, 15> texts{
      "feishu", "tencent", "zoom",   "teams", "meet", "slack",  "dingtalk", "chrome",
      "safari", "edge",    "brave",  "arc",   "ego",  "manual", "imported"};
};

// The name shown for the source, localized except the brand names "Zoom",
// "Microsoft Teams" and "Google Meet", which are never translated.
std::string displayName(MeetingSource source);

// The bundle identifier of the client whose process detection and capture watch; `meet`
// answers Chrome's, `safari` the browser's web-content GPU process; none for `manual` and
// `imported`.
std::optional<std::string_view> appBundleID(MeetingSource source);

// "Chrome", "Safari", "Edge", "Brave", "Arc", "ego" for the six browser sources; else none.
std::optional<std::string_view> browserShortName(MeetingSource source);

// For a browser source with a hint (the web meeting platform seen in the browser), the
// hint unchanged; otherwise displayName.
std::string detectedDisplayName(MeetingSource source, const std::optional<std::string>& platformHint);

// The thirteen sources meeting detection reports (all but `manual` and `imported`), and
// those without `meet`, which has no client of its own; both in declaration order.
const std::vector<MeetingSource>& detectedMeetingSources();
const std::vector<MeetingSource>& detectableMeetingSources();

inline std::string_view logTagValue(MeetingSource source) { return rawValue(source); }

}  // namespace vorn

template <>
struct std::hash<vorn::MeetingSource> {
  std::size_t operator()(vorn::MeetingSource s) const noexcept { return static_cast<std::size_t>(s); }
};
