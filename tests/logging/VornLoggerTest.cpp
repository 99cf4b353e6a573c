/*
 * Follows log events from the category loggers to their two destinations, the system log and a
 * JSON lines file, and follows intervals and points of interest to the signposts. The fixture
 * points the shared runtime at a temporary folder and installs a recording system log, so a test
 * logs through the usual static loggers and then reads back what arrived. The meeting named by an
 * event is the one passed with the call, or else the one bound on the calling thread. Because the
 * runtime is shared by the whole process, its configuration is saved and put back around each
 * test.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <thread>

#include "Infra/Logging/LogRuntime.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "LogTestSupport.hpp"
#include "Platform/Fake/FakeSystemLog.hpp"

namespace vorn {
namespace {

using testing::readLines;
using testing::TempFolder;
using Kind = FakeSystemLog::SignpostKind;

// Messages and file lines show only the first eight characters of a meeting, so the two
// identifiers have to differ there.
const UUID kBound = *UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
const UUID kExplicit = *UUID::parse("1A2B3C4D-0000-4000-8000-000000000000");

// The shared runtime writing into a temporary folder, with a recording system log; the
// configuration in force before is put back afterwards.
class VornLoggerTest : public ::testing::Test {
 protected:
  VornLoggerTest() : saved_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, temp / "logs", 1 << 20});
  }
  // Runs before the members are destroyed, so the runtime stops using the temporary folder while
  // that folder still exists.
  ~VornLoggerTest() override { VornLog::configure(saved_); }

  std::vector<std::string> fileEvents() {
    std::vector<std::string> events;
    // A missing file means that no event was persisted, which is a valid result here and gives an
    // empty list.
    if (!std::filesystem::exists(temp / "logs" / "vorn.jsonl")) return events;
    for (const std::string& line : readLines(temp / "logs" / "vorn.jsonl")) {
      events.push_back(nlohmann::json::parse(line)["event"]);
    }
    return events;
  }

  TempFolder temp;
  FakeSystemLog systemLog;
  // Declared after the recorder, so it is taken down first and the recorder is no longer the
  // current system log when it is destroyed.
  ScopedSystemLog scope{systemLog};

 private:
  LogConfiguration saved_;
};

TEST_F(VornLoggerTest, EventsBelongToTheExplicitMeetingElseTheBoundOneElseNone) {
  VornLog::summary.warning("outside");
  VornLog::withMeeting(kBound, [] {
    VornLog::summary.warning("bound");
    VornLog::summary.warning("explicit", {}, kExplicit);
    {
      // Takes over from the outer binding only until the closing brace, after which the next event
      // names the first meeting again.
      VornLog::MeetingScope inner(kExplicit);
      VornLog::summary.info("nested");
    }
    VornLog::summary.info("restored");
    // The binding belongs to a thread and is not inherited, so this event names no meeting.
    // Joining at once keeps the order of the messages fixed.
    std::thread([] { VornLog::summary.info("other.thread"); }).join();
    VornLog::summary.signpostEvent("point");
  });
  std::vector<std::string> messages;
  for (const auto& message : systemLog.messages()) messages.push_back(message.text);
  EXPECT_EQ(messages, (std::vector<std::string>{"outside", "bound meeting=E621E1F8", "explicit meeting=1A2B3C4D",
                                                "nested meeting=1A2B3C4D", "restored meeting=E621E1F8",
                                                "other.thread"}));
  ASSERT_EQ(systemLog.signposts().size(), 1u);
  EXPECT_EQ(systemLog.signposts()[0].message, "point") << "a point of interest names no meeting";
  EXPECT_EQ(VornLog::meetingID(), std::nullopt);
}

TEST_F(VornLoggerTest, WithMeetingGivesBackTheResultAndUnbindsOnException) {
  EXPECT_EQ(VornLog::withMeeting(kBound, [] { return VornLog::meetingID(); }), kBound);
  // The return type is spelled out because a lambda that only throws would otherwise return void;
  // this way the form that gives back a value is the one tested.
  EXPECT_THROW(VornLog::withMeeting(kBound, []() -> int { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(VornLog::meetingID(), std::nullopt);
}

TEST_F(VornLoggerTest, WarningsAndAboveAlwaysPersistTheRestOnlyWhenAsked) {
  const VornLogger log = VornLog::importing;
  log.debug("debug.default");
  // The last argument asks for the event to be persisted. Of the nine calls below, the three
  // without it under warning level stay out of the file, which leaves six there and nine in the
  // system log.
  log.debug("debug.persisted", {}, std::nullopt, true);
  log.info("info.default");
  log.info("info.persisted", {}, std::nullopt, true);
  log.notice("notice.default");
  log.notice("notice.persisted", {}, std::nullopt, true);
  log.warning("warning");
  log.error("error");
  log.fault("fault");
  EXPECT_EQ(fileEvents(), (std::vector<std::string>{"debug.persisted", "info.persisted", "notice.persisted",
                                                    "warning", "error", "fault"}));
  EXPECT_EQ(systemLog.messages().size(), 9u) << "the system log sees every event";
  EXPECT_EQ(systemLog.messages()[0].channel, (SystemLogChannel{VornLog::subsystem(), "import"}));
}

TEST_F(VornLoggerTest, FileLineCarriesTheLoggerCategoryMeetingAndPairs) {
  VornLog::persistence.error("transcript.saveFailed", {{"utterances", LogValue::count(42)}, {"ok", false}}, kExplicit);
  const auto lines = readLines(temp / "logs" / "vorn.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  // Only the end of the line is compared in full, since the timestamp at its start changes with
  // each run. The pairs must follow in the order in which they were given.
  const std::string tail = R"(,"level":"error","category":"persistence","meeting":"1A2B3C4D",)"
                           R"("event":"transcript.saveFailed","utterances":42,"ok":false})";
  EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
  EXPECT_TRUE(lines[0].starts_with(R"({"ts":")"));
}

// Each interval must leave one begin and one end, however it finishes: by a repeated call, by
// going out of scope, after being moved, by returning from a body or by an exception.
TEST_F(VornLoggerTest, IntervalsEndExactlyOnce) {
  {
    LogInterval interval = VornLog::asr.beginInterval("transcribe");
    EXPECT_TRUE(interval.isOpen());
    interval.end();
    interval.end();
    EXPECT_FALSE(interval.isOpen());
  }
  { LogInterval dropped = VornLog::asr.beginInterval("dropped"); }
  {
    LogInterval moved = VornLog::asr.beginInterval("moved");
    // Ownership passes on, so only the new object may end the interval; the one moved from must
    // stay silent in its destructor.
    LogInterval owner = std::move(moved);
  }
  EXPECT_EQ(VornLog::asr.interval("body", [] { return 7; }), 7);
  EXPECT_THROW(VornLog::asr.interval("throws", []() -> int { throw std::out_of_range("x"); }), std::out_of_range);

  const auto signposts = systemLog.signposts();
  const char* names[] = {"transcribe", "dropped", "moved", "body", "throws"};
  // Five intervals give ten signposts. None overlaps another, so number i has its begin at 2i and
  // its end at 2i + 1; "moved", for example, is at 4 and 5.
  ASSERT_EQ(signposts.size(), 2 * std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto& begin = signposts[2 * i];
    const auto& end = signposts[2 * i + 1];
    EXPECT_EQ(begin.kind, Kind::begin) << names[i];
    EXPECT_EQ(end.kind, Kind::end) << names[i];
    EXPECT_EQ(begin.name, names[i]);
    EXPECT_EQ(end.name, names[i]);
    EXPECT_EQ(begin.id, end.id) << names[i];
    EXPECT_NE(begin.id, SignpostID::exclusive()) << names[i];
    EXPECT_EQ(begin.message, "") << names[i];
    EXPECT_EQ(begin.channel, (SystemLogChannel{VornLog::subsystem(), "asr"})) << names[i];
  }
  EXPECT_NE(signposts[0].id, signposts[2].id) << "each interval has its own identifier";
}

TEST_F(VornLoggerTest, PointsOfInterestGoToSignpostsOnly) {
  VornLog::models.signpostEvent("pack.verified", {{"bytes", LogValue::bytes(1024)}, {"ok", true}});
  const auto signposts = systemLog.signposts();
  ASSERT_EQ(signposts.size(), 1u);
  EXPECT_EQ(signposts[0].kind, Kind::event);
  EXPECT_EQ(signposts[0].name, "pack.verified");
  // A point has no end to be matched with, so it needs no identifier of its own and uses the
  // shared one.
  EXPECT_EQ(signposts[0].id, SignpostID::exclusive());
  EXPECT_EQ(signposts[0].message, "pack.verified bytes=1024 ok=true");
  EXPECT_EQ(signposts[0].channel.category, "models");
  EXPECT_TRUE(systemLog.messages().empty());
  EXPECT_TRUE(fileEvents().empty());
}

TEST_F(VornLoggerTest, TheProcessIsATestRunWithTheApplicationSubsystem) {
  EXPECT_EQ(detectedLogHost(), LogHost::tests) << "test binaries end with PackageTests";
  EXPECT_EQ(VornLog::subsystem(), "app.vorn.Vorn") << "a bare executable has no bundle identifier";
  EXPECT_EQ(VornLog::importing.category(), LogCategory::import);
  // Goes through the whole list of categories, so one that is mapped to the wrong logger shows up
  // here.
  for (LogCategory category : allLogCategories) EXPECT_EQ(VornLog::logger(category).category(), category);
}

}  // namespace
}  // namespace vorn
