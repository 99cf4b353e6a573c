/*
 * Counts the crash reports new enough to offer and keeps in the user defaults how far the offers
 * have got. load gives decide its state; once the offer is shown, advance stores the watermark
 * that decide returned. The stored watermark only moves forward, so a late or repeated advance
 * cannot bring old reports back.
 */
#include "Diagnostics/CrashPromptPolicy.hpp"

#include <cmath>
#include <limits>

namespace vorn {

namespace CrashPromptPolicy {

Decision decide(const std::vector<CrashReportRef>& reports, const CrashPromptState& state, Date now,
                double maxAge) {
  if (state.disabled) return Decision::stayQuiet{};
  const Date base = state.watermark.value_or(Date::distantPast());
  const Date ageFloor = now.addingSeconds(-maxAge);
  // The later of the two bounds: with the standard window, a watermark ten days old gives way to
  // the seven-day floor, one two days old stands.
  const Date cutoff = ageFloor >= base ? ageFloor : base;

  int count = 0;
  std::optional<Date> latest;
  for (const CrashReportRef& report : reports) {
    if (!(report.modified > cutoff && report.modified <= now)) continue;
    ++count;
    if (!latest || report.modified > *latest) latest = report.modified;
  }
  if (count == 0) return Decision::stayQuiet{};
  // The newest counted date, not now, becomes the watermark, so a report dated between the two but
  // found later is still new.
  return Decision::prompt{count, *latest, *latest};
}

}  // namespace CrashPromptPolicy

namespace CrashPromptStore {

namespace {

// The stored watermark in seconds since 1970, when it is a number. A value no file can
// hold (not finite) counts as none, so it can neither silence nor stall the offer.
std::optional<double> storedWatermark(const UserDefaults& defaults) {
  const std::optional<nlohmann::json> stored = defaults.object(watermarkKey);
  if (!stored || !stored->is_number()) return std::nullopt;
  const double seconds = stored->get<double>();
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

CrashPromptState load(const UserDefaults& defaults) {
  CrashPromptState state;
  if (auto seconds = storedWatermark(defaults)) state.watermark = Date::fromSecondsSince1970(*seconds);
  const std::optional<nlohmann::json> disabled = defaults.object(disabledKey);
  // The type is tested first because get<bool> throws on other JSON types.
  state.disabled = disabled && disabled->is_boolean() && disabled->get<bool>();
  return state;
}

void advance(Date date, UserDefaults& defaults) {
  const double current = storedWatermark(defaults).value_or(std::numeric_limits<double>::lowest());
  const double seconds = date.timeIntervalSince1970();
  if (current < seconds) defaults.set(watermarkKey, seconds);
}

void disablePrompt(UserDefaults& defaults) { defaults.set(disabledKey, true); }

}  // namespace CrashPromptStore

}  // namespace vorn
