/*
 * Checks when the user is offered crash reports and how the state behind that choice is stored.
 * The decision is worked out from values passed in: the reports, the stored state, the present
 * time and the length of the window. The store tests go through a fake defaults object, which
 * stands for what is kept between launches. The last test joins the two halves: it stores a
 * watermark and the switch, loads them back and hands the result to the decision.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Diagnostics/CrashPromptPolicy.hpp"
#include "Platform/Fake/FakeUserDefaults.hpp"
#include "DiagnosticsFixtures.hpp"

namespace vorn {
namespace {

using CrashPromptPolicy::Decision;
using testing::utc;

const Date kNow = utc(2025, 3, 7, 12, 0, 0);
constexpr double kWeek = 604800;

// The reports made here differ in their date alone, so a decision can depend on nothing else, and
// two equal offsets give true duplicates.
CrashReportRef reportAt(Date modified) { return CrashReportRef{"/r/Vorn-1.ips", "Vorn-1.ips", modified, 10, false}; }

std::vector<CrashReportRef> reportsAt(std::initializer_list<double> secondsFromNow) {
  std::vector<CrashReportRef> reports;
  for (double seconds : secondsFromNow) reports.push_back(reportAt(kNow.addingSeconds(seconds)));
  return reports;
}

// An offer of `count` reports, the newest `secondsFromNow` from now.
Decision promptFor(int count, double secondsFromNow) {
  const Date latest = kNow.addingSeconds(secondsFromNow);
  // The newest date fills both date fields, so a row passes only if the decision sets the two
  // alike.
  return Decision::prompt{count, latest, latest};
}

// A report counts when it is later than the watermark, later than now minus the window, and not
// later than now. Both lower limits are exclusive: with a window of 604800 seconds, a report
// 604800 seconds old is left out and one of 604799 is offered.
TEST(CrashPromptPolicy, OffersOnlyReportsNewerThanTheWatermarkAndTheWindow) {
  const Date watermark = kNow.addingSeconds(-3600);
  struct Row {
    const char* name;
    std::vector<CrashReportRef> reports;
    CrashPromptState state;
    Decision expected;
  };
  // Two rows combine the limits. With the watermark at now + 10, the reports at -60 and 0 fall
  // before it and the one at +60 lies in the future, so none is left. In the mixed row, -100, -50
  // and -200 count, while -691200 and -604800 are too old; the newest is -50 although the list is
  // unsorted.
  const Row rows[] = {
      {"no reports", {}, {}, Decision::stayQuiet{}},
      {"six days old, no watermark", reportsAt({-6 * 86400}), {}, promptFor(1, -6 * 86400)},
      {"disabled", reportsAt({-60}), {std::nullopt, true}, Decision::stayQuiet{}},
      {"exactly at the window's edge", reportsAt({-kWeek}), {}, Decision::stayQuiet{}},
      {"a second inside the window", reportsAt({-kWeek + 1}), {}, promptFor(1, -kWeek + 1)},
      {"at the watermark", reportsAt({-3600}), {watermark, false}, Decision::stayQuiet{}},
      {"a second after the watermark", reportsAt({-3599}), {watermark, false}, promptFor(1, -3599)},
      {"an old watermark leaves the window in charge", reportsAt({-kWeek}), {kNow.addingSeconds(-30 * 86400), false},
       Decision::stayQuiet{}},
      {"exactly now", reportsAt({0}), {}, promptFor(1, 0)},
      {"a second in the future", reportsAt({1}), {}, Decision::stayQuiet{}},
      {"a watermark after now", reportsAt({-60, 0, 60}), {kNow.addingSeconds(10), false}, Decision::stayQuiet{}},
      {"three new and two old", reportsAt({-100, -8 * 86400, -50, -kWeek, -200}), {}, promptFor(3, -50)},
      {"duplicates count twice", reportsAt({-10, -10}), {}, promptFor(2, -10)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CrashPromptPolicy::decide(row.reports, row.state, kNow, CrashPromptPolicy::maxAge), row.expected)
        << row.name;
  }
  // The window is the caller's: one hour makes a two-hour-old report old.
  EXPECT_EQ(CrashPromptPolicy::decide(reportsAt({-7200}), {}, kNow, 3600), Decision(Decision::stayQuiet{}));
}

// The JSON type decides and nothing is converted: the text "1741348800" is no watermark and the
// number 1 is no switch. Each value is judged by itself, and a wrong one leaves its default.
TEST(CrashPromptStore, LoadsOnlyNumbersAsWatermarksAndOnlyBooleansAsTheSwitch) {
  struct Row {
    const char* name;
    std::optional<nlohmann::json> watermark, disabled;
    CrashPromptState expected;
  };
  const Row rows[] = {
      {"nothing stored", std::nullopt, std::nullopt, {}},
      {"a double and true", 1741348800.5, true, {Date::fromSecondsSince1970(1741348800.5), true}},
      {"an integer and false", 1741348800, false, {Date::fromSecondsSince1970(1741348800), false}},
      {"a negative number", -10, std::nullopt, {Date::fromSecondsSince1970(-10), false}},
      {"texts", "1741348800", "true", {}},
      {"a boolean watermark, a number switch", true, 1, {}},
      {"containers", nlohmann::json::array({1741348800}), nlohmann::json::object({{"on", true}}), {}},
      {"null", nullptr, nullptr, {}},
  };
  for (const Row& row : rows) {
    FakeUserDefaults defaults;
    // An empty optional leaves the key unset, whereas the "null" row stores a JSON null; both have
    // to load as the default.
    if (row.watermark) defaults.set(CrashPromptStore::watermarkKey, *row.watermark);
    if (row.disabled) defaults.set(CrashPromptStore::disabledKey, *row.disabled);
    EXPECT_EQ(CrashPromptStore::load(defaults), row.expected) << row.name;
  }
}

TEST(CrashPromptStore, TheWatermarkOnlyRises) {
  FakeUserDefaults defaults;
  const Date first = kNow.addingSeconds(-100);
  CrashPromptStore::advance(first, defaults);  // nothing stored: always stores
  // Reads the raw value to fix the stored form: a plain number of seconds since 1970.
  EXPECT_EQ(defaults.object(CrashPromptStore::watermarkKey), nlohmann::json(first.timeIntervalSince1970()));

  // Neither an earlier date nor the same one may move the mark. If it could fall, reports already
  // dealt with would be offered again.
  CrashPromptStore::advance(first.addingSeconds(-1), defaults);
  CrashPromptStore::advance(first, defaults);
  EXPECT_EQ(CrashPromptStore::load(defaults).watermark, first);

  CrashPromptStore::advance(kNow, defaults);
  EXPECT_EQ(CrashPromptStore::load(defaults).watermark, kNow);

  // A stored text is no watermark: the next advance overwrites it, whatever the date.
  defaults.set(CrashPromptStore::watermarkKey, "9999999999");
  CrashPromptStore::advance(Date::fromSecondsSince1970(5), defaults);
  EXPECT_EQ(defaults.object(CrashPromptStore::watermarkKey), nlohmann::json(5.0));
}

TEST(CrashPromptStore, DisablingSilencesEveryLaterDecision) {
  FakeUserDefaults defaults;
  CrashPromptStore::advance(kNow.addingSeconds(-3600), defaults);
  CrashPromptStore::disablePrompt(defaults);
  EXPECT_EQ(defaults.object(CrashPromptStore::disabledKey), nlohmann::json(true));
  const CrashPromptState state = CrashPromptStore::load(defaults);
  EXPECT_EQ(state, (CrashPromptState{kNow.addingSeconds(-3600), true}));
  // The report is 60 seconds old and the watermark 3600, so without the switch it would be
  // offered; the silence comes from the switch alone.
  EXPECT_EQ(CrashPromptPolicy::decide(reportsAt({-60}), state, kNow), Decision(Decision::stayQuiet{}));
}

}  // namespace
}  // namespace vorn
