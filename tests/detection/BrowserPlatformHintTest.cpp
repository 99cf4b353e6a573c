/*
 * Checks how window titles become the name of a meeting platform, first on plain lists of titles,
 * then through the lookup that gathers a browser's titles. That lookup goes from the source to a
 * bundle identifier, to running processes and to their windows, and stops at the first step that
 * yields nothing. The fakes record the queries they get, which lets the tests assert the early
 * stop.
 */
#include <gtest/gtest.h>

#include "Engines/Detection/BrowserPlatformHint.hpp"
#include "Platform/Fake/FakeDesktop.hpp"

namespace vorn {
namespace {

using Titles = std::vector<std::string>;

TEST(BrowserPlatformHintTest, HintFromTitles) {
  struct Row {
    Titles titles;
    std::optional<std::string> expected;
  };
  // Case is ignored, and "Meet" needs a spaced dash after it and must open the title. Two
  // different platforms cancel out, while one platform named twice still counts.
  const Row rows[] = {
      {{"Standup - Google Meet"}, "Google Meet"},
      {{"Meet \u2013 abc-defg-hij"}, "Google Meet"},
      {{"Meet - abc-defg-hij"}, "Google Meet"},
      {{"MEET - ABC"}, "Google Meet"},
      {{"Team meet - notes"}, std::nullopt},
      {{"Meet-abc"}, std::nullopt},
      {{"Zoom Meeting"}, "Zoom"},
      {{"Launch Meeting - Zoom.us"}, "Zoom"},
      {{"Zoom 会议"}, "Zoom"},
      {{"Webex Meeting | Cisco"}, "Webex"},
      {{"Microsoft Teams", "Google Meet"}, std::nullopt},
      {{"Teams meeting | Microsoft Teams", "Chat | Microsoft Teams"}, "Microsoft Teams"},
      {{"Inbox", "", "Standup - Google Meet"}, "Google Meet"},
      {{}, std::nullopt},
      {{"ZOOM MEETING \xc4\xb0"}, "Zoom"},
  };
  for (const Row& row : rows) {
    std::string shown;
    for (const auto& t : row.titles) shown += "[" + t + "]";
    EXPECT_EQ(BrowserPlatformHint::hint(row.titles), row.expected) << shown;
  }
}

// The fakes are declared before the scopes that refer to them, so they are destroyed after them.
class BrowserPlatformHintDetectTest : public ::testing::Test {
 protected:
  FakeRunningApplications applications;
  FakeWindowServer windows;
  ScopedRunningApplications applicationScope{applications};
  ScopedWindowServer windowScope{windows};
};

TEST_F(BrowserPlatformHintDetectTest, ReadsTheTitlesOfTheBrowsersOwnWindows) {
  // Chrome runs as two processes, and the match belongs to the second. Counting the Zoom or the
  // ownerless window would add another platform and leave no hint.
  applications.applications = {{10, "com.google.Chrome"}, {11, "com.google.Chrome"}, {20, "us.zoom.xos"}};
  windows.windows = std::vector<WindowRecord>{
      {.ownerPID = 20, .name = "Zoom Meeting"},
      {.ownerPID = 11, .name = "Weekly sync - Google Meet"},
      {.ownerPID = 10, .name = std::nullopt},
      {.ownerPID = std::nullopt, .name = "Microsoft Teams"},
  };
  EXPECT_EQ(BrowserPlatformHint::detect(MeetingSource::chrome), "Google Meet");
  windows.windows = std::nullopt;
  EXPECT_EQ(BrowserPlatformHint::detect(MeetingSource::chrome), std::nullopt);
}

TEST_F(BrowserPlatformHintDetectTest, AsksOnlyForBrowsersAndForSafarisOwnIdentifier) {
  for (MeetingSource source : {MeetingSource::zoom, MeetingSource::teams, MeetingSource::manual, MeetingSource::imported,
                               MeetingSource::meet}) {
    EXPECT_EQ(BrowserPlatformHint::detect(source), std::nullopt) << rawValue(source);
  }
  // Sources that are not browsers must cost no query.
  EXPECT_TRUE(applications.searches().empty());
  EXPECT_EQ(windows.windowQueries, 0);
  EXPECT_EQ(BrowserPlatformHint::detect(MeetingSource::safari), std::nullopt) << "Safari is not running";
  EXPECT_EQ(applications.searches(), std::vector<std::string>{"com.apple.Safari"});
  EXPECT_EQ(windows.windowQueries, 0) << "no window list without the browser";
}

}  // namespace
}  // namespace vorn
