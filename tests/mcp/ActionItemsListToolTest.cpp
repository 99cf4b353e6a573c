/*
 * Calls the action item list with JSON arguments and compares the complete Markdown answer. Each
 * table row holds a name, the arguments and the expected text, which is pieced together from the
 * headings and item lines defined first. An answer opens with a count and the filters in force,
 * then lists the items under their meetings with a blank line between groups. Empty results and
 * bad identifiers give a hint on what to try next.
 */
#include <gtest/gtest.h>

#include "ToolFixture.hpp"
#include "Tools/ToolFactories.hpp"

namespace vorn::test {
namespace {

const std::string kM1Group = "## `3A074B9A` Pricing plan approved \u2014 {M1}";
const std::string kDeck =
    "- `E0000001` Send the deck to everyone \u2014 due: \u5468\u672b \u2014 assignee: Anna \u2014 said at 00:15";
// An item without due date, assignee or time shows its text alone, with no dashes left over for
// the missing parts.
const std::string kRoom = "- `E0000002` Book the room";
const std::string kNotes = "- `E0000003` Share the notes \u2014 assignee: Bob \u2014 said at 01:05 \u2014 done";
const std::string kM4Group = "## `9F000001` Offsite \u2014 {M4}";
const std::string kOffsite = "- `E0000004` Plan the offsite \u2014 assignee: A_B team";

// The count covers all matches, not just those shown: a limit of 1 still reports 3 items. Status
// is matched by exact case, so "DONE" falls back to open items. The assignee filter finds part of
// a name in any case, so a_b finds "A_B team", but "A B" does not. An end date includes its whole
// day, up to 23:59. Empty arguments count as not given, and a limit may arrive as a string.
TEST(ActionItemsListTool, GroupsItemsUnderTheirMeetings) {
  expectTable(
      &ActionItemsListTool::make,
      {
          {"open items of the library", "{}",
           "3 open action items from 2 meetings \u00b7 {tz}\n\n" + kM1Group + "\n" + kDeck + "\n" + kRoom + "\n\n" +
               kM4Group + "\n" + kOffsite},
          {"status in capitals lists open items", R"({"status":"DONE","limit":1})",
           "3 open action items from 1 meeting \u00b7 {tz}\n\n" + kM1Group + "\n" + kDeck +
               "\n\nShowing 1 of 3. Raise `limit` or narrow the range."},
          {"all of one meeting", R"({"status":"all","meeting_id":"3a074b9a"})",
           "3 action items from 1 meeting \u00b7 {tz}\n\n" + kM1Group + "\n" + kDeck + "\n" + kRoom + "\n" + kNotes},
          {"done", R"({"status":"done"})",
           "1 done action items from 1 meeting \u00b7 {tz}\n\n" + kM1Group + "\n" + kNotes},
          {"assignee: literal underscore, any case", R"({"status":"all","assignee":"a_b"})",
           "1 action items from 1 meeting \u00b7 assignee ~ a_b \u00b7 {tz}\n\n" + kM4Group + "\n" + kOffsite},
          {"assignee: underscore is no wildcard", R"({"assignee":"A B"})",
           "No open action items \u00b7 assignee ~ A B \u00b7 {tz}\n\nNothing outstanding. Pass status=\"all\" to "
           "include items already ticked off."},
          {"empty assignee adds nothing", R"({"assignee":"","limit":"20"})",
           "3 open action items from 2 meetings \u00b7 {tz}\n\n" + kM1Group + "\n" + kDeck + "\n" + kRoom + "\n\n" +
               kM4Group + "\n" + kOffsite},
          {"range on the meeting", R"({"status":"all","until":"2026-06-30"})",
           "1 action items from 1 meeting \u00b7 added before 2026-06-30 23:59 \u00b7 {tz}\n\n" + kM4Group + "\n" +
               kOffsite},
          {"nothing in a range", R"({"status":"all","since":"2026-07-03"})",
           "No action items \u00b7 added since 2026-07-03 00:00 \u00b7 {tz}\n\nTry a wider range, or status=\"all\"."},
          {"empty meeting id searches everything", R"({"meeting_id":"","status":"done"})",
           "1 done action items from 1 meeting \u00b7 {tz}\n\n" + kM1Group + "\n" + kNotes},
          {"short meeting id", R"({"meeting_id":"3A074"})",
           "ERROR: Meeting ID \"3A074\" is too short. Pass at least 6 characters of the ID (for example "
           "\"3A074B9A\"), or call meetings_list to see the available meetings."},
      });
}

}  // namespace
}  // namespace vorn::test
