#pragma once
// The library list of one tab in date sections: the meetings the tab accepts, newest
// created first, split into today, yesterday, this week and earlier. Pure functions over
// values; any thread.

#include <memory>
#include <vector>

#include <unicode/calendar.h>

#include "Infra/Date.hpp"
#include "Models/LibraryTab.hpp"
#include "Models/Meeting.hpp"
#include "Models/MeetingDateGroup.hpp"

namespace vorn {

// One date section of the library list.
struct MeetingSection {
  MeetingDateGroup group = MeetingDateGroup::today;
  std::vector<Meeting> meetings;  // never empty
  friend bool operator==(const MeetingSection&, const MeetingSection&) = default;
};

// The meetings of `meetings` that `tab` accepts, ordered by createdAt descending, equal
// instants by id text descending (a stable order: equal ids keep their list order), then
// grouped as meetingDateGroup() reckons each createdAt against `now` in `calendar`. Only
// sections that hold a meeting, in the order today, yesterday, thisWeek, earlier.
std::vector<MeetingSection> groupMeetings(const std::vector<Meeting>& meetings, LibraryTab tab, Date now,
                                          const icu::Calendar& calendar);

// The user's calendar as of this call: the time zone that TZ names, else the system's
// (UTC when neither names a known zone), with the calendar system and first weekday of the
// user's locale (Locale::current()). Main thread: reading the zone touches the process's
// time-zone state.
std::unique_ptr<icu::Calendar> userCalendar();

}  // namespace vorn
