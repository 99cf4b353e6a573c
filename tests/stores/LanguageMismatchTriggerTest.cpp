// The language-mismatch check on fake stores of the shape install() asks for.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Stores/LanguageMismatchTrigger.hpp"
#include "Stores/MeetingStore.hpp"
#include "support/FixedUUID.hpp"
#include "support/LogCapture.hpp"

namespace vorn {
namespace {

// The real meeting store offers what the trigger reads.
static_assert(MeetingLookupStore<MeetingStore>);

using testing::uuid;
using TL = TranscriptionLanguage;

// The tests call the hook themselves in place of a store that has finished a transcript. It is
// empty until install() or a test assigns it, and calling an empty std::function throws.
struct HookStore {
  std::function<void(const UUID&)> onTranscriptReady;
};

// The meeting store's shape: meetings by value, transcripts from a shared cache.
class FakeMeetingStore {
 public:
  std::optional<Meeting> meeting(const UUID& id) const {
    auto found = meetings.find(id);
    if (found == meetings.end()) return std::nullopt;
    return found->second;
  }
  // Null stands for a missing transcript, while a meeting with an empty transcript gives a
  // non-null pointer; the trigger treats the two differently.
  std::shared_ptr<const Transcript> transcript(const UUID& id) {
    auto found = transcripts.find(id);
    return found == transcripts.end() ? nullptr : found->second;
  }

  // With std::nullopt only the meeting is stored, so transcript() returns null for that id. It
  // does not clear a transcript added earlier under the same id.
  void add(const UUID& id, TL language, std::optional<Transcript> transcript) {
    Meeting meeting;
    meeting.id = id;
    meeting.language = language;
    meetings[id] = meeting;
    if (transcript) transcripts[id] = std::make_shared<const Transcript>(std::move(*transcript));
  }

  std::map<UUID, Meeting> meetings;
  std::map<UUID, std::shared_ptr<const Transcript>> transcripts;
};

// Other shapes the concepts accept or refuse.
struct PointerMeetingStore {
  // These members need no bodies, because the type is only named in a static_assert and nothing
  // calls them.
  const Meeting* meeting(const UUID&);
  std::optional<Transcript> transcript(const UUID&);
};
struct ValueMeetingStore {
  Meeting meeting(const UUID&);
  std::optional<Transcript> transcript(const UUID&);
};
struct NoHookStore {
  std::function<void(const UUID&)> onTranscriptSaved;
};

static_assert(TranscriptReadyHookStore<HookStore>);
static_assert(!TranscriptReadyHookStore<NoHookStore>);
// The hook must be assignable through the store, which a const store does not allow.
static_assert(!TranscriptReadyHookStore<const HookStore>);
static_assert(MeetingLookupStore<FakeMeetingStore>);
static_assert(MeetingLookupStore<PointerMeetingStore>);
static_assert(!MeetingLookupStore<ValueMeetingStore>, "an absent meeting must be expressible");
static_assert(!MeetingLookupStore<HookStore>);

// Lines of `lang` laid end to end, `ms` each.
Transcript linesOf(std::vector<std::pair<std::string, std::int64_t>> lines, double confidence = 0.95) {
  Transcript transcript;
  // The running end of the last line. {"en", 40000}, {"zh", 20000} gives 0 to 40000 and 40000 to
  // 60000, so the lines have no gaps and the shares follow from the lengths alone.
  std::int64_t at = 0;
  for (const auto& [lang, ms] : lines) {
    Utterance utterance;
    utterance.startMs = at;
    utterance.endMs = at + ms;
    utterance.lang = lang;
    utterance.asrConfidence = confidence;
    transcript.utterances.push_back(utterance);
    at += ms;
  }
  return transcript;
}

class LanguageMismatchTriggerTest : public ::testing::Test {
 protected:
  // The meetings that the tests refer to by number. The body runs after all members are
  // initialised, so it can use `meetings` although that is declared further down.
  LanguageMismatchTriggerTest() {
    // Two thirds "en" over a full minute: flagged for chineseMixed, with metric 0.6667.
    meetings->add(uuid(1), TL::chineseMixed, linesOf({{"en", 40000}, {"zh", 20000}}));
    // The same share over three seconds: below the minimum, never flagged.
    meetings->add(uuid(2), TL::chineseMixed, linesOf({{"en", 2000}, {"zh", 1000}}));
    // An English meeting recognised with low confidence.
    meetings->add(uuid(3), TL::english, linesOf({{"en", 90000}}, 0.5));
    // Neither the pure English content nor the very low confidence flags a european meeting: its
    // verdict is false and comes without a metric.
    meetings->add(uuid(4), TL::european, linesOf({{"en", 90000}}, 0.1));
    meetings->add(uuid(5), TL::english, linesOf({}));  // no content: no metric
    meetings->add(uuid(6), TL::english, std::nullopt);  // no transcript
  }

  // Both callbacks write into the one journal, so its order shows which ran first. They capture
  // `this`, which is sound because the hooks are kept in members of the same fixture.
  void install() {
    LanguageMismatchTrigger::install(
        recording, imports, meetings, [this](const UUID& id) { journal.push_back("next " + id.shortID()); },
        [this](const UUID& id, bool verdict) {
          journal.push_back("verdict " + id.shortID() + (verdict ? " true" : " false"));
        });
  }

  std::vector<std::string> lidEvents() const { return log.messages("lid"); }

  HookStore recording;
  HookStore imports;
  // Shared, so that a test can drop the last owner and see what the installed hooks do without a
  // store.
  std::shared_ptr<FakeMeetingStore> meetings = std::make_shared<FakeMeetingStore>();
  std::vector<std::string> journal;
  FakeProcessInfo process;
  // Must come after `process`, which it is built from; members are destroyed in reverse order, so
  // the scope ends before the fake does.
  ScopedProcessInfo scopedProcess{process};
  testing::LogCapture log;
};

// The calls alternate between the two stores, so a hook installed on only one of them would fail
// the test.
TEST_F(LanguageMismatchTriggerTest, BothStoresRunNextFirstThenHandOverTheVerdictSilently) {
  install();
  recording.onTranscriptReady(uuid(1));
  imports.onTranscriptReady(uuid(2));
  recording.onTranscriptReady(uuid(3));
  imports.onTranscriptReady(uuid(4));
  recording.onTranscriptReady(uuid(5));
  const std::string s1 = uuid(1).shortID(), s2 = uuid(2).shortID(), s3 = uuid(3).shortID(),
                    s4 = uuid(4).shortID(), s5 = uuid(5).shortID();
  // Meeting 1 is flagged for its share of "en" and meeting 3 for its confidence of 0.5. Meeting 5
  // has nothing to judge but still gets a false verdict, unlike a meeting without a transcript,
  // which gets none.
  EXPECT_EQ(journal, (std::vector<std::string>{"next " + s1, "verdict " + s1 + " true",   //
                                               "next " + s2, "verdict " + s2 + " false",  //
                                               "next " + s3, "verdict " + s3 + " true",   //
                                               "next " + s4, "verdict " + s4 + " false",  //
                                               "next " + s5, "verdict " + s5 + " false"}));
  EXPECT_TRUE(lidEvents().empty()) << "VORN_LID_DEBUG is not set";
}

TEST_F(LanguageMismatchTriggerTest, NoVerdictAndNoLogWithoutMeetingTranscriptOrStore) {
  // Logging is switched on, so an empty log below means that no verdict was reached and not that
  // logging was off.
  process.variables["VORN_LID_DEBUG"] = "1";
  install();
  imports.onTranscriptReady(uuid(99));  // deleted before the hook ran
  recording.onTranscriptReady(uuid(6));
  std::weak_ptr<FakeMeetingStore> watch = meetings;
  // Drops the fixture's reference. If a hook held a shared_ptr of its own, `watch` would not
  // expire.
  meetings.reset();
  EXPECT_TRUE(watch.expired()) << "the hooks do not keep the meeting store alive";
  // Meeting 1 would be flagged if the store were still there; now only the next callback runs.
  recording.onTranscriptReady(uuid(1));
  EXPECT_EQ(journal, (std::vector<std::string>{"next " + uuid(99).shortID(), "next " + uuid(6).shortID(),
                                               "next " + uuid(1).shortID()}));
  EXPECT_TRUE(lidEvents().empty());
}

TEST_F(LanguageMismatchTriggerTest, TheDebugVariableLogsEveryVerdictUnpersistedAndIsReadEachTime) {
  install();
  recording.onTranscriptReady(uuid(1));  // not set yet
  // Set after install() and after a first call, yet the following calls log, so the variable is
  // looked up on each call and not captured by install().
  process.variables["VORN_LID_DEBUG"] = "";
  for (unsigned id : {1u, 2u, 3u, 4u, 5u}) recording.onTranscriptReady(uuid(id));
  // Meeting 2 has the same metric as meeting 1 but no mismatch, as length is judged apart from
  // share. The metric is rounded to four decimals at most, 40000 / 60000 giving 0.6667, and the
  // field is left out for meetings 4 and 5, which have none.
  EXPECT_EQ(lidEvents(), (std::vector<std::string>{
                             "verdict meeting=" + uuid(1).shortID() + " lang=chineseMixed mismatch=true metric=0.6667",
                             "verdict meeting=" + uuid(2).shortID() + " lang=chineseMixed mismatch=false metric=0.6667",
                             "verdict meeting=" + uuid(3).shortID() + " lang=english mismatch=true metric=0.5",
                             "verdict meeting=" + uuid(4).shortID() + " lang=european mismatch=false",
                             "verdict meeting=" + uuid(5).shortID() + " lang=english mismatch=false",
                         }));
  for (const auto& message : log.allMessages()) EXPECT_EQ(message.type, SystemLogType::debug) << message.text;
  EXPECT_EQ(log.file().find("verdict"), std::string::npos) << "never persisted";
  // Six calls, one before the variable was set and five after, with a next and a verdict entry
  // each.
  EXPECT_EQ(journal.size(), 12u) << "logging changes no verdict";
}

TEST_F(LanguageMismatchTriggerTest, InstallDropsTheEarlierHooksUncalled) {
  auto earlierState = std::make_shared<int>(0);
  std::weak_ptr<int> watch = earlierState;
  int earlierCalls = 0;
  // Each hook holds its own copy of `earlierState`. Once the local pointer is reset the two hooks
  // are the only owners, so `watch` expires only when both closures are destroyed.
  recording.onTranscriptReady = [&, earlierState](const UUID&) { ++earlierCalls; };
  imports.onTranscriptReady = [&, earlierState](const UUID&) { ++earlierCalls; };
  earlierState.reset();

  install();
  EXPECT_TRUE(watch.expired()) << "both earlier hooks were released";
  recording.onTranscriptReady(uuid(1));
  imports.onTranscriptReady(uuid(1));
  EXPECT_EQ(earlierCalls, 0);
  EXPECT_EQ(journal.size(), 4u);

  // A second install replaces both hooks again.
  std::vector<bool> second;
  // A null next callback is allowed and simply skipped; the verdict is still handed over.
  LanguageMismatchTrigger::install(recording, imports, meetings, nullptr,
                                   [&](const UUID&, bool verdict) { second.push_back(verdict); });
  recording.onTranscriptReady(uuid(3));
  imports.onTranscriptReady(uuid(2));
  EXPECT_EQ(second, (std::vector<bool>{true, false}));
  // Still the four entries from before: the callbacks of the first install are gone and do not run
  // beside the new ones.
  EXPECT_EQ(journal.size(), 4u);
}

}  // namespace
}  // namespace vorn
