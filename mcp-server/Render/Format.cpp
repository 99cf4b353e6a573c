/*
 * Turns dates, durations, offsets, meeting sources and states into the short texts shown to the
 * client, and reads integers and time offsets back from text. Dates go through the Calendar passed
 * in, so the zone is the caller's choice. Offsets printed by timestamp() can be read again by
 * parseTimestamp(), to the whole second. Unreadable integers give an empty optional, while an
 * unreadable offset throws a ToolError whose message shows the accepted form.
 */
#include "Render/Format.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Protocol/MCPTool.hpp"
#include "Render/TextForms.hpp"

namespace vorn::Format {

namespace {

// For short numeric pieces: the result has to fit in 63 characters, as the length snprintf reports
// is used as it is. An encoding error gives an empty string.
template <typename... Args>
std::string printf(const char* format, Args... args) {
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, format, args...);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

std::string dateTime(Date value, const Calendar& calendar) { return calendar.format(value, "yyyy-MM-dd HH:mm"); }

std::string date(Date value, const Calendar& calendar) { return calendar.format(value, "yyyy-MM-dd"); }

std::string timezoneNote(const Calendar& calendar, Date now) {
  int offset = calendar.secondsFromGMT(now);
  // The sign is printed separately, so hours and minutes are taken from the magnitude: -12600
  // seconds gives 3 and 30, written "-03:30".
  int magnitude = std::abs(offset);
  return "times in " + calendar.timeZoneIdentifier() + " (" +
         printf("%s%02d:%02d", offset < 0 ? "-" : "+", magnitude / 3600, (magnitude % 3600) / 60) + ")";
}

// Fractions are cut, not rounded: 59999 ms is "59s" and 3599999 ms is "59m59s". From one hour on
// the seconds are dropped, so 5025000 ms is "1h23m". Negative lengths read as "0s".
std::string duration(std::int64_t ms) {
  long long seconds = ms < 0 ? 0 : ms / 1000;
  if (ms >= 3'600'000) return printf("%lldh%02lldm", seconds / 3600, (seconds % 3600) / 60);
  if (seconds < 60) return std::to_string(seconds) + "s";
  return printf("%lldm%02llds", seconds / 60, seconds % 60);
}

// Hours appear only when needed and are not padded: 754000 ms is "12:34", 5025000 ms is "1:23:45".
std::string timestamp(std::int64_t ms) {
  long long seconds = ms < 0 ? 0 : ms / 1000;
  if (ms < 3'600'000) return printf("%02lld:%02lld", seconds / 60, seconds % 60);
  return printf("%lld:%02lld:%02lld", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

std::string_view source(MeetingSource source) {
  // No default case, so compilers can warn when an enumerator is added without a name here.
  switch (source) {
    case MeetingSource::feishu: return "feishu";
    case MeetingSource::tencent: return "tencent";
    case MeetingSource::zoom: return "zoom";
    case MeetingSource::teams: return "teams";
    case MeetingSource::meet: return "Google Meet";
    case MeetingSource::slack: return "Slack huddle";
    case MeetingSource::dingtalk: return "dingtalk";
    case MeetingSource::chrome: return "Chrome call";
    case MeetingSource::safari: return "Safari call";
    case MeetingSource::edge: return "Edge call";
    case MeetingSource::brave: return "Brave call";
    case MeetingSource::arc: return "Arc call";
    case MeetingSource::ego: return "ego call";
    case MeetingSource::manual: return "manual";
    case MeetingSource::imported: return "imported";
  }
  return {};
}

// Gives a note only for a meeting that is recording, processing or failed; in another state there
// is nothing to tell.
std::optional<std::string> stateNote(const MeetingState& state) {
  if (state.is<MeetingState::recording>()) return "still recording";
  if (state.is<MeetingState::processing>()) return "still transcribing";
  if (const auto* failed = state.as<MeetingState::failed>()) return "processing failed: " + oneLine(failed->reason);
  return std::nullopt;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty input.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;  // accumulated on the negative side, so INT64_MIN reads too
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which makes the bound exact: after 922337203685477580 a final 8 still fits and gives
    // INT64_MIN, but a 9 is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The positive range ends one short of the negative one, so this value cannot be negated.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

std::int64_t parseTimestamp(std::string_view text, std::string_view field) {
  std::string_view trimmed = trimBlanks(text);
  if (trimmed.find(':') == std::string_view::npos) {
    // Without a colon the text is a plain count of milliseconds, not seconds: "90000" is a minute
    // and a half. Negative counts become 0.
    if (auto ms = parseInteger(trimmed)) return *ms < 0 ? 0 : *ms;
  } else {
    std::vector<std::int64_t> parts;
    bool readable = true;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
      std::size_t colon = trimmed.find(':', start);
      std::string_view piece = trimmed.substr(start, colon == std::string_view::npos ? colon : colon - start);
      // Empty pieces are skipped, so "12:34:" still has two parts, while ":30" has one and is
      // refused below.
      if (!piece.empty()) {
        auto number = parseInteger(piece);
        if (!number) readable = false;
        else parts.push_back(*number);
      }
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
    if (readable && (parts.size() == 2 || parts.size() == 3)) {
      std::int64_t hours = parts.size() == 3 ? parts[0] : 0;
      std::int64_t minutes = parts[parts.size() - 2], seconds = parts.back();
      // Pieces whose total leaves the 64-bit range read as unreadable.
      std::int64_t total;
      // Each step runs only if the one before it did not overflow. "1:23:45" gives 3600 + 1380 +
      // 45 = 5025 seconds, then 5025000 ms. Minutes and seconds may exceed 59, so "90:00" is
      // 5400000 ms.
      if (!__builtin_mul_overflow(hours, 3600, &total) && !__builtin_mul_overflow(minutes, 60, &minutes) &&
          !__builtin_add_overflow(total, minutes, &total) && !__builtin_add_overflow(total, seconds, &total) &&
          !__builtin_mul_overflow(total, 1000, &total)) {
        return total;
      }
    }
  }
  // Reached by every unreadable form: bad digits, a wrong number of parts or an overflow. The
  // message quotes the text as given, before trimming.
  throw ToolError("Could not read \"" + std::string(field) + "\": \"" + std::string(text) +
                  "\".\nUse a time offset within the meeting as \"MM:SS\" or \"HH:MM:SS\" \u2014 the same form "
                  "timestamps are reported in (for example \"12:34\").");
}

}  // namespace vorn::Format
