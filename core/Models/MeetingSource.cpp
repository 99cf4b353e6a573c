/*
 * Answers each per-source question from one constant table, indexed by the enum's numeric value,
 * and builds two source lists by filtering the enum's cases. The second list filters the first,
 * which filters allCases, so a new case enters both unless a condition excludes it. Each list is
 * built on its first call and afterwards shared by reference.
 */
#include "Models/MeetingSource.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {
namespace {

struct SourceInfo {
  std::string_view displayName;
  bool localized;
  std::optional<std::string_view> appBundleID;
  std::optional<std::string_view> browserShortName;
};

// Indexed by case.
constexpr SourceInfo kSources[] = {
    {"Feishu Meeting", true, "com.electron.lark", std::nullopt},
    {"Tencent Meeting", true, "com.tencent.meeting", std::nullopt},
    {"Zoom", false, "us.zoom.xos", std::nullopt},
    {"Microsoft Teams", false, "com.microsoft.teams2", std::nullopt},
    {"Google Meet", false, "com.google.Chrome", std::nullopt},
    {"Slack Huddle", true, "com.tinyspeck.slackmacgap", std::nullopt},
    {"DingTalk Meeting", true, "com.alibaba.DingTalkMac", std::nullopt},
    {"Chrome call", true, "com.google.Chrome", "Chrome"},
    {"Safari call", true, "com.apple.WebKit.GPU", "Safari"},
    {"Edge call", true, "com.microsoft.edgemac", "Edge"},
    {"Brave call", true, "com.brave.Browser", "Brave"},
    {"Arc call", true, "company.thebrowser.Browser", "Arc"},
    {"ego call", true, "com.citrolabs.ego", "ego"},
    {"Manual Recording", true, std::nullopt, std::nullopt},
    {"Imported", true, std::nullopt, std::nullopt},
};
// Only the counts are compared: a missing row stops the build, but two swapped rows would compile
// and give each source the other's name and bundle identifier.
static_assert(std::size(kSources) == RawValues<MeetingSource>::texts.size());

// The index is not range-checked, so the value must be a declared case; chrome, for example, is 7
// and reads the eighth row.
const SourceInfo& info(MeetingSource source) { return kSources[static_cast<std::size_t>(source)]; }

}  // namespace

std::string displayName(MeetingSource source) {
  const SourceInfo& i = info(source);
  return i.localized ? VornCoreL10n::string(i.displayName) : std::string(i.displayName);
}

std::optional<std::string_view> appBundleID(MeetingSource source) { return info(source).appBundleID; }

std::optional<std::string_view> browserShortName(MeetingSource source) { return info(source).browserShortName; }

std::string detectedDisplayName(MeetingSource source, const std::optional<std::string>& platformHint) {
  // A hint given with zoom is ignored, because that row has no short name. A hint that is present
  // but empty still replaces the display name.
  if (browserShortName(source).has_value() && platformHint.has_value()) return *platformHint;
  return displayName(source);
}

const std::vector<MeetingSource>& detectedMeetingSources() {
  static const std::vector<MeetingSource> sources = [] {
    std::vector<MeetingSource> all;
    for (MeetingSource s : allCases<MeetingSource>()) {
      if (s != MeetingSource::manual && s != MeetingSource::imported) all.push_back(s);
    }
    return all;
  }();
  return sources;
}

const std::vector<MeetingSource>& detectableMeetingSources() {
  static const std::vector<MeetingSource> sources = [] {
    std::vector<MeetingSource> all;
    for (MeetingSource s : detectedMeetingSources()) {
      // The meet row repeats chrome's bundle identifier, so keeping it would list the same client
      // twice.
      if (s != MeetingSource::meet) all.push_back(s);
    }
    return all;
  }();
  return sources;
}

}  // namespace vorn
