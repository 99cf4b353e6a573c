/*
 * Reduces the stored preferences to a flat map of labels and short texts. capture reads the listed
 * keys through switchValue or textValue, depending on the table they stand in, then picks one
 * model-service profile to report and adds the log file switch. Stored values of an unexpected
 * type become "default", and undecodable profiles count as none.
 */
#include "Diagnostics/SettingsSummary.hpp"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "Infra/Logging/LogRuntime.hpp"
#include "Models/ProviderProfile.hpp"
#include "Platform/UserDefaults.hpp"

namespace vorn::SettingsSummary {

namespace {

constexpr std::string_view kDefault = "default";
constexpr std::string_view kNone = "none";

constexpr std::string_view kSwitches[] = {
    "vorn.notifications", "vorn.keepInMenuBar", "vorn.showMenuBarIcon", "vorn.autoStopOnLeave",
    "vorn.meetingMuteSync", "vorn.muteMicOnMeetingStart", "vorn.echoCancel", "vorn.levelGate",
    "vorn.autoSummary", "vorn.showFloatBar", "vorn.liveCaptions", "vorn.onboardingCompleted",
};
// These values go into the summary word for word, so a key whose text may be private does not
// belong in this table.
constexpr std::string_view kTexts[] = {
    "vorn.downloadSource", "vorn.transcriptionLanguage", "vorn.summaryLanguage", "vorn.uiLanguage",
    "vorn.exportFormat",
};

// Drops the first five characters without checking them, so every key in the tables must begin
// with "vorn."; "vorn.autoSummary" gives "autoSummary".
std::string labelOf(std::string_view key) { return std::string(key.substr(std::string_view("vorn.").size())); }

std::string_view switchValue(const std::optional<nlohmann::json>& stored) {
  if (!stored) return kDefault;
  if (stored->is_boolean()) return stored->get<bool>() ? "true" : "false";
  if (stored->is_number()) {
    const double number = stored->get<double>();
    if (number == 1) return "true";
    if (number == 0) return "false";
  }
  // Reached by a number such as 2 and by texts, even "true".
  return kDefault;
}

// A number as text: integers in decimal, other numbers as the shortest text that reads
// back as the same value.
std::string numberText(const nlohmann::json& number) {
  // Must come first: the library's is_number_integer also holds for unsigned numbers, and one
  // above INT64_MAX would not survive the signed branch.
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  const double value = number.get<double>();
  // A whole number stored as floating point prints like an integer, 3.0 as "3". The bound lies
  // just under 2^53, so the cast is exact and in range.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot run
  // out of room.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string textValue(const std::optional<nlohmann::json>& stored) {
  if (!stored) return std::string(kDefault);
  if (stored->is_string()) return stored->get<std::string>();
  if (stored->is_number()) return numberText(*stored);
  return std::string(kDefault);
}

std::vector<ProviderProfile> storedProfiles(const UserDefaults& defaults) {
  const std::optional<std::string> data = defaults.data(ProviderProfileKeys::profiles);
  if (!data) return {};
  try {
    return decodeJSON<std::vector<ProviderProfile>>(*data);
  } catch (const JSONDecodingError&) {
    // One profile that fails to decode empties the whole list, and the summary then shows a count
    // of 0 and "none".
    return {};
  }
}

std::optional<UUID> defaultProfileID(const UserDefaults& defaults) {
  const std::optional<nlohmann::json> stored = defaults.object(ProviderProfileKeys::defaultProviderID);
  if (!stored || !stored->is_string()) return std::nullopt;
  return UUID::parse(stored->get<std::string>());
}

}  // namespace

std::map<std::string, std::string> capture(const UserDefaults& defaults) {
  std::map<std::string, std::string> summary;
  for (std::string_view key : kSwitches) summary[labelOf(key)] = switchValue(defaults.object(key));
  for (std::string_view key : kTexts) summary[labelOf(key)] = textValue(defaults.object(key));

  const std::vector<ProviderProfile> profiles = storedProfiles(defaults);
  summary["aiProvider.profileCount"] = std::to_string(profiles.size());
  // Points into `profiles`, which stays unchanged until the function returns. The first profile
  // stands unless the stored identifier matches another, so an identifier of a deleted profile
  // still reports the first.
  const ProviderProfile* reported = profiles.empty() ? nullptr : &profiles.front();
  if (const std::optional<UUID> id = defaultProfileID(defaults)) {
    for (const ProviderProfile& profile : profiles) {
      if (profile.id == *id) {
        reported = &profile;
        break;
      }
    }
  }
  summary["aiProvider.kind"] = reported ? std::string(rawValue(reported->kind)) : std::string(kNone);
  summary["aiProvider.model"] = reported ? reported->model : std::string(kNone);

  summary["logFileSink"] = LogRuntime::shared().configuration().fileSink ? "true" : "false";
  return summary;
}

}  // namespace vorn::SettingsSummary
