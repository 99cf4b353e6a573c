// The library screen's operations: date sections, order, search, renaming, deleting the
// whole library and the backup.

#include <stdlib.h>

#include <algorithm>

#include <unicode/timezone.h>

#include "Database/BackupExporter.hpp"
#include "Platform/Fake/FakeLocale.hpp"
#include "StoreFixture.hpp"

namespace vorn {
namespace {

using testing::makeMeeting;
using testing::makeTranscript;
using testing::Notifications;

// Date sections, search, renaming, whole-library deletion and backup are checked at two levels.
// The groupMeetings tests pass an explicit instant and an ICU calendar, so the machine's clock,
// zone and locale do not decide the result. The store tests launch a MeetingStore over the
// fixture's database, act through the store and then compare its lists, caches and revision
// counters with what the database itself returns. Failures are provoked by refusing statements or
// hiding tables, and these are lifted again before a step that needs the table to work.
constexpr long long kDay = 86'400'000;

// A Gregorian calendar in `zone` whose weeks start on `firstWeekday`.
std::unique_ptr<icu::Calendar> calendarIn(const char* zone, UCalendarDaysOfWeek firstWeekday = UCAL_MONDAY) {
  UErrorCode status = U_ZERO_ERROR;
  // The calendar adopts the zone from createTimeZone, so the raw pointer must not be deleted here.
  std::unique_ptr<icu::Calendar> cal(
      icu::Calendar::createInstance(icu::TimeZone::createTimeZone(zone), icu::Locale("en_GB"), status));
  // Set after creation so that the argument wins over the week start that the en_GB locale brings.
  cal->setFirstDayOfWeek(firstWeekday);
  return cal;
}

// The instant of a wall-clock time in the calendar's zone.
Date at(const icu::Calendar& base, int year, int month, int day, int hour, int minute) {
  UErrorCode status = U_ZERO_ERROR;
  // Works on a clone, so the caller's calendar keeps its own time and can be reused for many
  // instants.
  std::unique_ptr<icu::Calendar> cal(base.clone());
  // Without clearing, the fields that set() leaves alone, such as the milliseconds, would keep
  // their old values and the instant would not fall exactly on the minute.
  cal->clear();
  // ICU counts months from zero: March is passed in as 3 and set as 2.
  cal->set(year, month - 1, day, hour, minute, 0);
  // getTime counts milliseconds as a double; dividing by 1000.0 gives the seconds that Date takes.
  return Date::fromSecondsSince1970(cal->getTime(status) / 1000.0);
}

// A meeting for which only time, source and id matter. The zero passed to makeMeeting is a
// placeholder that the next line overwrites with the full-precision date.
Meeting createdAt(Date date, MeetingSource source = MeetingSource::zoom, std::optional<UUID> id = std::nullopt) {
  Meeting m = makeMeeting("m", 0, source, id);
  m.createdAt = date;
  return m;
}

// Keeps the order of the sections, so one comparison checks both which groups are present and how
// they are ordered.
std::vector<MeetingDateGroup> groupsOf(const std::vector<MeetingSection>& sections) {
  std::vector<MeetingDateGroup> groups;
  for (const auto& s : sections) groups.push_back(s.group);
  return groups;
}

// Reduces meetings to ids in list order, which is enough to check a sort.
std::vector<UUID> ids(const std::vector<Meeting>& meetings) {
  std::vector<UUID> result;
  for (const auto& m : meetings) result.push_back(m.id);
  return result;
}

// Puts TZ in force for the scope of a test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* zone) {
    // Copied into a string before setenv, because the pointer getenv returned may no longer be
    // valid once the variable changes.
    if (const char* old = getenv("TZ")) previous_ = old;
    setenv("TZ", zone, 1);
  }
  ~ScopedTZ() {
    // A variable that was not set before is removed again rather than set to an empty value, which
    // is a different state for code that reads TZ.
    if (previous_) {
      setenv("TZ", previous_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> previous_;
};

// Date sections and order ----------------------------------------------------------------

TEST(MeetingGrouping, SectionsFollowTheCalendarDaysAndWeeks) {
  // Berlin, weeks from Monday: Thursday 2025-03-13 and Tuesday 2025-03-11, 10:00.
  const auto berlin = calendarIn("Europe/Berlin");
  // With weeks from Monday, the week around this Thursday runs from the 10th at 00:00 up to, but
  // not including, the 17th at 00:00. The rows below sit on either side of those edges and of the
  // midnights around today and yesterday.
  const Date thursday = at(*berlin, 2025, 3, 13, 10, 0);
  // Tuesday is needed for a day that is two days back and yet in the previous week: Sunday the
  // 9th. Counting days alone would not tell it from Monday or Tuesday of the same week.
  const Date tuesday = at(*berlin, 2025, 3, 11, 10, 0);
  auto on = [&](int day, int hour, int minute) { return at(*berlin, 2025, 3, day, hour, minute); };
  struct Row {
    const char* name;
    Date now, date;
    MeetingDateGroup expected;
  };
  // Today and yesterday are decided before the week. A future date can still be in this week, and
  // whatever fits none of the three, next week included, falls into earlier.
  const Row rows[] = {
      {"a minute after midnight today", thursday, on(13, 0, 1), MeetingDateGroup::today},
      {"later today", thursday, on(13, 23, 59), MeetingDateGroup::today},
      {"a minute before midnight", thursday, on(12, 23, 59), MeetingDateGroup::yesterday},
      {"the start of yesterday", thursday, on(12, 0, 0), MeetingDateGroup::yesterday},
      {"earlier this week", thursday, on(10, 9, 0), MeetingDateGroup::thisWeek},
      {"the previous week", thursday, on(9, 23, 59), MeetingDateGroup::earlier},
      {"the previous week, two days ago", tuesday, on(9, 12, 0), MeetingDateGroup::earlier},
      {"tomorrow, a future date this week", thursday, on(14, 9, 0), MeetingDateGroup::thisWeek},
      {"the last minute of this week", thursday, on(16, 23, 59), MeetingDateGroup::thisWeek},
      {"next week", thursday, on(17, 0, 0), MeetingDateGroup::earlier},
      {"decades ago", thursday, Date::fromSecondsSince1970(0), MeetingDateGroup::earlier},
  };
  for (const Row& row : rows) {
    // One meeting per call, so exactly one section must come back and its group is the answer for
    // that date.
    const auto sections = groupMeetings({createdAt(row.date)}, LibraryTab::all, row.now, *berlin);
    ASSERT_EQ(sections.size(), 1u) << row.name;
    EXPECT_EQ(sections[0].group, row.expected) << row.name;
  }
}

// Compares two routes to the same answer: the sections groupMeetings builds for a whole list, and
// meetingDateGroup asked for one meeting at a time. No expected group is written down; the two
// only have to agree.
TEST(MeetingGrouping, AgreesWithTheDateGroupOfEachMeetingAcrossZonesAndClockChanges) {
  // Zones whose days are not 24 hours now and then: clocks changed at midnight, by half an
  // hour, a whole day skipped.
  struct Case {
    const char* zone;
    int year, month, day;
  };
  // In most cases now is the day after a clock change, so yesterday is the day of unusual length.
  // Subtracting 24 hours would go wrong there: in Berlin, 00:30 on 31 March minus 24 hours is
  // 23:30 on the 29th, because the 30th had only 23 hours. Kolkata has no change and serves as the
  // plain case.
  const Case cases[] = {
      {"Europe/Berlin", 2025, 3, 31},     {"Europe/Berlin", 2025, 10, 27}, {"America/Sao_Paulo", 2018, 11, 5},
      {"America/Sao_Paulo", 2019, 2, 17}, {"America/Havana", 2024, 3, 11}, {"Australia/Lord_Howe", 2024, 4, 8},
      {"Pacific/Apia", 2011, 12, 31},     {"Asia/Kolkata", 2025, 1, 1},    {"America/St_Johns", 2024, 11, 4},
  };
  for (const Case& c : cases) {
    for (UCalendarDaysOfWeek first : {UCAL_MONDAY, UCAL_SUNDAY, UCAL_SATURDAY}) {
      const auto calendar = calendarIn(c.zone, first);
      // Half past midnight, midday and half an hour before midnight put now close to both ends of
      // its day as well as in the middle.
      for (int hour : {0, 12, 23}) {
        const Date now = at(*calendar, c.year, c.month, c.day, hour, 30);
        // The loop adds 1108 meetings: 14400 minutes in steps of 13, plus the first. As 13 does
        // not divide 60, the instants drift through the hour instead of hitting the same minute
        // each time.
        std::vector<Meeting> meetings;
        // Every 13 minutes from 5 days before to 5 days after.
        for (double minutes = -7200; minutes <= 7200; minutes += 13) {
          // The offset is elapsed time, not wall-clock time, so it passes straight through skipped
          // and repeated hours.
          meetings.push_back(createdAt(now.addingSeconds(minutes * 60)));
        }
        for (const auto& section : groupMeetings(meetings, LibraryTab::all, now, *calendar)) {
          for (const Meeting& m : section.meetings) {
            ASSERT_EQ(section.group, meetingDateGroup(m.createdAt, now, *calendar))
                << c.zone << " first weekday " << first << " hour " << hour << " offset "
                << (m.createdAt.timeIntervalSinceReferenceDate - now.timeIntervalSinceReferenceDate);
          }
        }
      }
    }
  }
}

// Checks the sort within a section, the order of the sections and the filter of each tab with one
// list.
TEST(MeetingGrouping, OrdersNewestFirstAndEqualInstantsByGreaterIdInEveryTab) {
  const auto utc = calendarIn("UTC");
  // This is 10:00 in UTC, so an hour earlier is still today, and 30 days earlier is outside this
  // week.
  const Date now = Date::fromMillisecondsSince1970(1'741'860'000'000);
  const Date same = now.addingSeconds(-3600);
  // The ids differ only in the last byte, A0 against 99, so the tie between equal instants is
  // settled there.
  const UUID high = *UUID::parse("00000000-0000-0000-0000-0000000000A0");
  const UUID low = *UUID::parse("00000000-0000-0000-0000-000000000099");
  std::vector<Meeting> meetings;
  // Each source gets the same three meetings, which lets one expectation serve all three narrower
  // tabs.
  for (MeetingSource source : {MeetingSource::zoom, MeetingSource::manual, MeetingSource::imported}) {
    // Listed oldest first and the lower id before the higher: the order must come from sorting.
    meetings.push_back(createdAt(now.addingSeconds(-30 * 86400.0), source));
    auto a = createdAt(same, source, low), b = createdAt(same, source, high);
    meetings.push_back(a);
    meetings.push_back(b);
  }
  for (LibraryTab tab : {LibraryTab::meetings, LibraryTab::recordings, LibraryTab::imports}) {
    const auto sections = groupMeetings(meetings, tab, now, *utc);
    // Asserted rather than expected, because the next check reads sections[0].
    ASSERT_EQ(groupsOf(sections), (std::vector<MeetingDateGroup>{MeetingDateGroup::today, MeetingDateGroup::earlier}))
        << rawValue(tab);
    EXPECT_EQ(ids(sections[0].meetings), (std::vector<UUID>{high, low})) << rawValue(tab);
    for (const auto& section : sections) {
      for (const Meeting& m : section.meetings) EXPECT_TRUE(accepts(tab, m.source)) << rawValue(tab);
    }
  }
  // The all tab joins the three sources: three meetings with the high id and three with the low
  // one share an instant. The high ones must come first, so index 0 is high and index 5 is low.
  const auto all = groupMeetings(meetings, LibraryTab::all, now, *utc);
  EXPECT_EQ(all[0].meetings.size(), 6u);
  EXPECT_EQ(all[0].meetings[0].id, high);
  EXPECT_EQ(all[0].meetings[5].id, low);
}

// A group without meetings is left out altogether, so a caller can take an empty result to mean
// that there is nothing to show.
TEST(MeetingGrouping, EmptyTabsAndLibrariesGiveNoSections) {
  const auto utc = calendarIn("UTC");
  const Date now = Date::fromMillisecondsSince1970(1'741'860'000'000);
  EXPECT_TRUE(groupMeetings({}, LibraryTab::all, now, *utc).empty());
  const std::vector<Meeting> detectedAndImported{createdAt(now, MeetingSource::teams),
                                                 createdAt(now, MeetingSource::imported)};
  // The list is not empty, but the recordings tab accepts neither a Teams meeting nor an import.
  EXPECT_TRUE(groupMeetings(detectedAndImported, LibraryTab::recordings, now, *utc).empty());
}

// The zone has to come from TZ and the first weekday from the locale. Both locales are tried in
// one process, so a calendar kept from the first call would fail the second block.
TEST(MeetingGrouping, TheUserCalendarFollowsTZAndTheLocale) {
  ScopedTZ tz("Asia/Tokyo");
  FakeLocale german("de_DE"), american("en_US");
  {
    // Bound to this block, so the German locale is gone before the American one is installed.
    ScopedLocale locale(german);
    auto calendar = userCalendar();
    icu::UnicodeString id;
    calendar->getTimeZone().getID(id);
    std::string zone;
    // toUTF8String appends to the string it is given and returns it, hence the empty string just
    // before.
    EXPECT_EQ(id.toUTF8String(zone), "Asia/Tokyo");
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_EQ(calendar->getFirstDayOfWeek(status), UCAL_MONDAY);
  }
  {
    ScopedLocale locale(american);
    UErrorCode status = U_ZERO_ERROR;
    EXPECT_EQ(userCalendar()->getFirstDayOfWeek(status), UCAL_SUNDAY);
  }
}

// The inherited fixture provides the launch, the database handle, the log access and the switches
// that make statements fail.
class MeetingStoreBrowsingTest : public testing::StoreTest {};

TEST_F(MeetingStoreBrowsingTest, GroupedMeetingsSectionsTheListedMeetingsAgainstNow) {
  auto store = launch();
  const long long now = Date::now().millisecondsSince1970();
  // 400 days back is far outside this week whatever day the test runs on. This test needs real
  // time because groupedMeetings takes no instant.
  const Meeting old = makeMeeting("old", now - 400 * kDay, MeetingSource::manual);
  const Meeting fresh = makeMeeting("fresh", now, MeetingSource::zoom);
  store->add(fresh);
  store->add(old);  // listed first although older

  const auto all = store->groupedMeetings();
  ASSERT_EQ(groupsOf(all), (std::vector<MeetingDateGroup>{MeetingDateGroup::today, MeetingDateGroup::earlier}));
  EXPECT_EQ(all[0].meetings, std::vector<Meeting>{fresh});
  EXPECT_EQ(all[1].meetings, std::vector<Meeting>{old});
  // Only the old meeting was recorded manually, so this tab has its section alone and none for
  // today.
  EXPECT_EQ(store->groupedMeetings(LibraryTab::recordings).size(), 1u);
  EXPECT_TRUE(store->groupedMeetings(LibraryTab::imports).empty());
}

// Search ------------------------------------------------------------------------------

TEST_F(MeetingStoreBrowsingTest, SearchTrimsBlanksOnly) {
  auto store = launch();
  const Meeting m = makeMeeting("Planning", 1'741'860'000'000);
  store->add(m);
  // The title does not contain "budget", so the rows that look for it can only match through the
  // transcript.
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  struct Row {
    const char* name;
    std::string query;
    std::size_t meetings;
  };
  const Row rows[] = {
      {"a word", "budget", 1},
      {"spaces around a word", "   budget  ", 1},
      {"ideographic and no-break spaces around", "\u3000budget\u00a0", 1},
      {"tabs around a word", "\tbudget\t", 1},
      {"spaces only", "    ", 0},
      {"a tab alone", "\t", 0},
      {"nothing", "", 0},
      {"a prefix of the last word", "plan", 1},
      {"no such word", "zebra", 0},
  };
  for (const Row& row : rows) {
    // A query that is blank after trimming gives an empty list rather than the whole library.
    const auto results = store->search(row.query);
    EXPECT_EQ(results.size(), row.meetings) << row.name;
    if (!results.empty()) {
      EXPECT_EQ(results[0].meetingID, m.id) << row.name;
    }
  }
}

// Text typed by the user may look like full-text query syntax: quotes, prefix stars, NEAR, boolean
// words, column filters. It may also hold NUL bytes or invalid UTF-8. All of it must be treated as
// text to look for.
TEST_F(MeetingStoreBrowsingTest, HostileQueriesNeitherCrashNorFailInTheDatabase) {
  auto store = launch();
  const Meeting m = makeMeeting("Planning", 1'741'860'000'000);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  // The piece appended is 14 bytes long, so 7143 repeats give 100,002 bytes, each with an
  // unbalanced quote and an operator.
  std::string large;
  while (large.size() < 100'000) large += "budget \"NEAR* ";
  // The strings with a NUL are built with an explicit length; a plain literal would end at the NUL
  // and the byte would never reach the search.
  const std::string queries[] = {"\"",
                                 "\"budget\"",
                                 "\"\"\"",
                                 "*",
                                 "budget*",
                                 "NEAR(budget review)",
                                 "budget NEAR review",
                                 "budget AND review OR NOT friday",
                                 "-budget",
                                 "^budget",
                                 "text:budget",
                                 "{text}: budget",
                                 std::string("bud\0get", 7),
                                 std::string("\0", 1),
                                 "\xff\xfe budget",
                                 "(",
                                 large};
  for (const std::string& query : queries) {
    // Asked of the database directly, because the store turns a failed search into an empty list
    // and would hide a syntax error.
    EXPECT_NO_THROW(db->search(query)) << query.substr(0, 40);
    const auto results = store->search(query);
    const auto background = store->searchInBackground(query).value();
    // Equal sizes are asserted first because the loop indexes both lists.
    ASSERT_EQ(results.size(), background.size()) << query.substr(0, 40);
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i].meetingID, background[i].meetingID);
  }
  EXPECT_EQ(store->search("\"budget\"").size(), 1u) << "a quote is searched as text";
}

TEST_F(MeetingStoreBrowsingTest, SearchFailuresGiveAnEmptyList) {
  auto store = launch();
  const Meeting m = makeMeeting("Planning", 1'741'860'000'000);
  store->add(m);
  // Dropping the index makes every later search fail, while the meeting itself stays stored.
  sql("DROP TABLE search_index");
  EXPECT_ANY_THROW(db->search("planning")) << "the database reports the failure";
  EXPECT_TRUE(store->search("planning").empty());
  EXPECT_TRUE(store->searchInBackground("planning").value().empty());
}

// Renaming ----------------------------------------------------------------------------

TEST_F(MeetingStoreBrowsingTest, RenameKeepsAnyTitleExactlyAsGiven) {
  auto store = launch();
  Meeting m = makeMeeting("Original", 1'741'860'000'000);
  // A summary title makes the custom flag visible: only once that flag is set must displayTitle
  // stick to the given title.
  m.summaryTitle = "From the summary";
  store->add(m);
  // Empty, padded, one mebibyte long, control characters with a NUL inside its 21 bytes, invalid
  // UTF-8 and non-Latin text. None of them may be trimmed, cut short or repaired on the way to the
  // database and back.
  const std::string titles[] = {"",
                                "  padded  ",
                                std::string(1 << 20, 'x'),
                                std::string("tab\tline\nbell\x07nul\0end", 21),
                                "\xff\xfe\xc3\x28 invalid",
                                "会议 \u3000 notes"};
  {
    Notifications<std::vector<Meeting>> published(store->meetings);
    store->rename(m.id, "Renamed");
    // A rename publishes the list twice, so an observer sees an intermediate list with the new
    // title and the old flag.
    ASSERT_EQ(published.count(), 2u);
    EXPECT_EQ(published.seen[0][0].title, "Renamed");
    EXPECT_FALSE(published.seen[0][0].titleIsCustom) << "the title first, then the flag";
    EXPECT_TRUE(published.seen[1][0].titleIsCustom);
  }
  for (const std::string& title : titles) {
    Notifications<std::vector<Meeting>> published(store->meetings);
    store->rename(m.id, title);
    EXPECT_EQ(published.count(), 2u);
    // This holds for the empty title too: it is shown as empty and does not fall back to the
    // summary title.
    EXPECT_EQ(store->meeting(m.id)->displayTitle(), title) << "the summary title no longer replaces it";
    EXPECT_EQ(db->fetchAllMeetings()[0].title, title);
    EXPECT_TRUE(db->fetchAllMeetings()[0].titleIsCustom);
    // Shows that the search index can still be read after each of these titles has been written to
    // it.
    EXPECT_NO_THROW(db->search("padded"));
  }
  EXPECT_TRUE(store->search("original").empty()) << "the old title row is gone";

  // Refused, or for a meeting that is not listed.
  refuse("UPDATE", "meetings");
  // The list in memory changes although the database refuses the update, and the refusal is not
  // logged.
  store->rename(m.id, "shown anyway");
  EXPECT_EQ(store->meeting(m.id)->title, "shown anyway");
  EXPECT_TRUE(logLines().empty());
  // Observes only from here on, so the count covers the unknown id alone.
  Notifications<std::vector<Meeting>> published(store->meetings);
  store->rename(UUID::random(), "nobody");
  EXPECT_EQ(published.count(), 0u);
}

// The whole library ---------------------------------------------------------------------

TEST_F(MeetingStoreBrowsingTest, DeleteAllEmptiesLibraryFoldersCachesAndLogs) {
  auto store = launch();
  Meeting m = makeMeeting("m", 1'741'860'000'000);
  // A real folder under the sessions root, so that its removal can be seen on disk.
  m.sessionPath = (sessions() / "m" / "audio").string();
  std::filesystem::create_directories(*m.sessionPath);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  ASSERT_TRUE(store->setDocArtifacts(SummaryDoc{.headline = "H"}, {}, m.id));
  // One refused insert produces a log line. Without it there might be no log file, and the check
  // that deleteAll removes it would prove nothing.
  refuse("INSERT", "meetings");
  store->add(makeMeeting("refused", 1'741'860'000'000));  // its failure is logged
  allow("INSERT", "meetings");
  ASSERT_FALSE(logLines().empty());
  // Taken after the saves, so that only the effect of deleteAll is measured. It raises the summary
  // revision by one and leaves the transcript revision alone, even though the cached transcript is
  // dropped.
  const auto revision = store->summaryRevision.value();
  const auto transcripts = store->transcriptRevision.value();

  EXPECT_TRUE(store->deleteAll());

  EXPECT_TRUE(store->meetings.value().empty());
  EXPECT_TRUE(db->fetchAllMeetings().empty());
  EXPECT_FALSE(std::filesystem::exists(sessions()));
  EXPECT_FALSE(std::filesystem::exists(temp / "logs" / "vorn.jsonl")) << "the log files went with the library";
  EXPECT_FALSE(std::filesystem::exists(temp / "logs" / "vorn.1.jsonl"));
  EXPECT_FALSE(store->isTranscriptCached(m.id));
  EXPECT_EQ(store->summaryRevision.value(), revision + 1);
  EXPECT_EQ(store->transcriptRevision.value(), transcripts);
  // The same id is put back behind the store's back, without summary or transcript. A cache entry
  // that survived the deletion would now show up as the old content.
  db->insertMeeting(m);
  EXPECT_EQ(store->doc(m.id), nullptr) << "reads go to the (now empty) database again";
  EXPECT_EQ(store->transcript(m.id), nullptr);
}

TEST_F(MeetingStoreBrowsingTest, DeleteAllFailingPartWayShowsWhatIsLeftAndSaysSo) {
  auto store = launch();
  const Meeting first = makeMeeting("first", 1'741'860'000'000);
  // Each meeting is a day older than the one before, which gives the three a definite order with
  // the stuck one in the middle.
  const Meeting stuck = makeMeeting("stuck", 1'741'860'000'000 - kDay);
  const Meeting last = makeMeeting("last", 1'741'860'000'000 - 2 * kDay);
  for (const Meeting& m : {first, stuck, last}) store->add(m);
  ASSERT_TRUE(store->setDocArtifacts(SummaryDoc{.headline = "H"}, {}, first.id));
  // Reads the summary once, so there is something in the cache for the failed deletion to drop.
  ASSERT_NE(store->doc(first.id), nullptr);
  // The condition limits the refusal to one row, so other meetings can be deleted before the
  // failure.
  refuse("DELETE", "meetings", "OLD.title = 'stuck'");
  const auto revision = store->summaryRevision.value();

  EXPECT_FALSE(store->deleteAll());

  const auto remaining = db->fetchAllMeetings();
  EXPECT_LT(remaining.size(), 3u) << "the meetings before the stuck one were deleted";
  EXPECT_TRUE(std::any_of(remaining.begin(), remaining.end(), [&](const Meeting& m) { return m.id == stuck.id; }));
  // The published list is what the database still holds, neither the old list nor an empty one.
  EXPECT_EQ(store->meetings.value(), remaining);
  EXPECT_EQ(store->summaryRevision.value(), revision + 1);
  EXPECT_EQ(store->doc(first.id), nullptr);
  // The purge took the notice; the failure was logged after it.
  EXPECT_TRUE(logged("deleteAll").is_null());
  auto line = logged("deleteAll.failed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["category"], "persistence");
  EXPECT_EQ(line["level"], "error");
  EXPECT_TRUE(line.contains("error"));

  // With the list unreadable as well, nothing is shown rather than something stale.
  hide("deletion_intents");
  // With this table hidden the store cannot re-read the list after the failure.
  hide("meetings");
  EXPECT_FALSE(store->deleteAll());
  EXPECT_TRUE(store->meetings.value().empty());
  // Everything is made to work again first; the next launch needs both tables and must be able to
  // delete the stuck row.
  unhide("meetings");
  unhide("deletion_intents");
  allow("DELETE", "meetings");
  EXPECT_EQ(launch()->meetings.value().size(), 0u) << "the recorded deletions finish at the next launch";
}

TEST_F(MeetingStoreBrowsingTest, ExportBackupWritesTheWholeLibraryOrThrows) {
  auto store = launch();
  const Meeting m = makeMeeting("m", 1'741'860'000'000);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));

  // Decoding the export shows that it is a complete, readable backup and not just some bytes.
  const auto backup = BackupExporter::decode(store->exportBackup());
  ASSERT_EQ(backup.meetings.size(), 1u);
  EXPECT_EQ(backup.meetings[0].meeting.id, m.id);
  EXPECT_EQ(backup.meetings[0].transcript->utterances.size(), 3u);

  // A transcript that cannot be read must stop the export: a backup that silently lacked it would
  // look complete.
  hide("utterances");
  const auto before = store->meetings.value();
  EXPECT_ANY_THROW(store->exportBackup());
  EXPECT_EQ(store->meetings.value(), before);
}

}  // namespace
}  // namespace vorn
