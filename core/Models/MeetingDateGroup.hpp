#pragma once
// The date sections of the library list. The raw value is the case name.

#include <array>
#include <string>
#include <string_view>

#include <unicode/calendar.h>

#include "Infra/Date.hpp"
#include "Infra/JSON/RawValueEnum.hpp"

namespace vorn {

enum class MeetingDateGroup { today, yesterday, thisWeek, earlier };

template <>
struct RawValues<MeetingDateGroup> {
  static constexpr std::array<std::string_view, 4> texts{"today", "yesterday", "thisWeek", "earlier"};
};

// Localized "Today", "Yesterday", "This Week", "Earlier".
std::string displayName(MeetingDateGroup group);

// The section of a meeting dated `date`, seen at `now`, with every day and week reckoned
// in `calendar` (its time zone and first weekday; the library passes the user's calendar,
// icu::Calendar::createInstance() under the TZ environment). In this order: the same day
// as `now` is today; the calendar day before `now` is yesterday; the same week as `now`
// (later days of it included) is thisWeek; anything else is earlier. The calendar is
// not changed. Any thread.
MeetingDateGroup meetingDateGroup(Date date, Date now, const icu::Calendar& calendar);

}  // namespace vorn
