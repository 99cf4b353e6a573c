// The user's corrections through the meeting store: each is written to the database and
// mirrored into the cached transcript, which must then equal what a re-read gives.

#include <tuple>

#include "StoreFixture.hpp"

namespace vorn {
namespace {

using testing::makeMeeting;
using testing::makeTranscript;

// Each test starts from one meeting whose three-line, two-speaker transcript has been saved and is
// cached. It makes a correction through the store, reads the result back from the cache and
// compares the whole cached transcript with a fresh load from the database. The revision counters
// show whether a call counted as a change. Uncached transcripts and refused writes are tested
// separately, because there the cache and the database take different paths.
class MeetingStoreEditsTest : public testing::StoreTest {
 protected:
  // Leaves the transcript revision at 1, from the save. The checks use EXPECT because GoogleTest's
  // ASSERT macros return from the function and cannot be used in a constructor.
  MeetingStoreEditsTest() {
    store = launch();
    store->add(meeting);
    EXPECT_TRUE(store->setTranscript(makeTranscript(), meeting.id));
    stored = *store->transcript(meeting.id);
  }

  // Reads through the store, so an uncached transcript is loaded by the call. Check
  // isTranscriptCached before using this, not after.
  const Utterance& line(std::size_t i) const { return store->transcript(meeting.id)->utterances.at(i); }
  const Speaker& speaker(std::size_t i) const { return store->transcript(meeting.id)->speakers.at(i); }
  // The cached transcript equals the stored one: the mirror did what the database did.
  void expectMirrorsTheDatabase(const std::string& context) {
    // Word ids are left out of the comparison, so a difference in them alone does not count.
    EXPECT_EQ(testing::withoutWordIDs(*store->transcript(meeting.id)), testing::withoutWordIDs(*db->loadTranscript(meeting.id)))
        << context;
  }
  // Drops the cache entry by a store operation whose re-read finds the stored transcript.
  void uncache() {
    // With the table hidden the re-read cannot succeed, and the store drops its entry instead of
    // keeping the old one. The table is back before the test goes on.
    hide("utterances");
    store->reloadTranscript(meeting.id);
    unhide("utterances");
    ASSERT_FALSE(store->isTranscriptCached(meeting.id));
  }

  const Meeting meeting = makeMeeting("m", 1'741'860'000'000);
  std::shared_ptr<MeetingStore> store;
  // A copy from before any edit: it supplies the ids and the original text, and does not follow
  // later changes.
  Transcript stored;
};

// An edit equal to the recognised text is no correction, so it is stored as no edited text at all.
TEST_F(MeetingStoreEditsTest, EditTrimsBlanksAndLineBreaksAndDropsTheRecognisedText) {
  const std::string raw = stored.utterances[0].rawText;
  struct Row {
    const char* name;
    std::string input;
    std::optional<std::string> editedText;
  };
  const Row rows[] = {
      {"a correction", "we ship the budget monday", "we ship the budget monday"},
      {"padded by blanks and line breaks", " \t\u3000fixed text\u00a0\n\u2028", "fixed text"},
      {"the recognised text padded by spaces", "  " + raw + "  ", std::nullopt},
      {"the recognised text padded by line breaks", "\n" + raw + "\r\n", std::nullopt},
      {"inner line breaks stay", "two\nlines", "two\nlines"},
  };
  for (const Row& row : rows) {
    const auto revision = store->transcriptRevision.value();
    // All rows edit the same line in turn. The third therefore also has to remove the "fixed text"
    // left by the second, not merely avoid storing a new edit.
    store->editUtterance(meeting.id, stored.utterances[0].id, row.input);
    EXPECT_EQ(line(0).editedText, row.editedText) << row.name;
    EXPECT_EQ(store->transcriptRevision.value(), revision + 1) << row.name;
    expectMirrorsTheDatabase(row.name);
  }

  // Starts from an existing correction, so a blank edit that wrongly cleared it would be noticed.
  store->editUtterance(meeting.id, stored.utterances[1].id, "kept");
  for (const std::string blank : {"", " ", "\t\n", "\u3000\u00a0\u2029"}) {
    const auto revision = store->transcriptRevision.value();
    store->editUtterance(meeting.id, stored.utterances[1].id, blank);
    EXPECT_EQ(line(1).editedText, "kept");
    EXPECT_EQ(store->transcriptRevision.value(), revision) << "a blank edit changes nothing";
  }

  store->revertUtterance(meeting.id, stored.utterances[1].id);
  EXPECT_EQ(line(1).editedText, std::nullopt);
  expectMirrorsTheDatabase("revert");
}

TEST_F(MeetingStoreEditsTest, DeleteThenRestoreGivesTheLineBackAsItWas) {
  // The line is corrected first, so the restore has to bring back the edited text as well as the
  // line.
  store->editUtterance(meeting.id, stored.utterances[2].id, "agreed, all of us");
  const Utterance before = line(2);

  store->deleteUtterance(meeting.id, stored.utterances[2].id);
  ASSERT_TRUE(line(2).deletedAt);
  // The mark is checked for whole milliseconds because a finer time in the cache would differ from
  // the stored one after a re-read.
  const Date mark = *line(2).deletedAt;
  EXPECT_EQ(Date::fromMillisecondsSince1970(mark.millisecondsSince1970()), mark) << "whole milliseconds";
  expectMirrorsTheDatabase("the stored mark equals the mirrored one");
  EXPECT_EQ(store->transcript(meeting.id)->utterances.size(), 3u) << "the line stays, marked";

  store->restoreUtterance(meeting.id, stored.utterances[2].id);
  EXPECT_EQ(line(2), before);
  expectMirrorsTheDatabase("restore");
  EXPECT_EQ(store->transcriptRevision.value(), 4) << "save, edit, delete, restore";
}

// A rename cuts the link to the voiceprint and its candidate even when the name stays the same,
// and counts as a change of the transcript. The hook is called only when the trimmed name really
// differs.
TEST_F(MeetingStoreEditsTest, RenameSpeakerTrimsBlanksOnlyUntiesVoiceprintsAndTellsTheHook) {
  std::vector<std::tuple<UUID, std::string, std::string>> calls;
  store->onSpeakerRenamed = [&](const UUID& id, const std::string& from, const std::string& to) {
    calls.emplace_back(id, from, to);
  };
  const UUID li = stored.speakers[0].id;
  // Makes sure there is a link to lose; otherwise the checks in the loop would pass without
  // proving anything.
  ASSERT_TRUE(speaker(0).voiceprintID);
  struct Row {
    const char* name;
    std::string input, expected;
    bool hook;
  };
  const Row rows[] = {
      {"the same name", "Li", "Li", false},
      {"the same name padded by blanks", "\u3000Li\u00a0\t", "Li", false},
      {"a new name", "Lin", "Lin", true},
      {"a line break stays", "Lin\n", "Lin\n", true},
  };
  for (const Row& row : rows) {
    calls.clear();
    const auto revision = store->transcriptRevision.value();
    // The rows build on each other: "Lin" follows "Li", and "Lin" with a line break follows "Lin".
    // The last counts as a new name because only blanks are trimmed.
    store->renameSpeaker(meeting.id, li, row.input);
    EXPECT_EQ(speaker(0).name, row.expected) << row.name;
    EXPECT_FALSE(speaker(0).voiceprintID) << row.name;
    EXPECT_FALSE(speaker(0).candidateVoiceprintID) << row.name;
    EXPECT_EQ(store->transcriptRevision.value(), revision + 1) << row.name;
    ASSERT_EQ(calls.size(), row.hook ? 1u : 0u) << row.name;
    if (row.hook) {
      EXPECT_EQ(std::get<2>(calls[0]), row.expected) << row.name;
    }
    expectMirrorsTheDatabase(row.name);
  }

  calls.clear();
  const auto revision = store->transcriptRevision.value();
  // Tabs and ideographic spaces are blanks too, so nothing is left of this name.
  store->renameSpeaker(meeting.id, li, " \t\u3000");
  EXPECT_EQ(store->transcriptRevision.value(), revision) << "a blank name changes nothing";

  // The hook set last is the one called; a cleared hook is skipped.
  store->onSpeakerRenamed = nullptr;
  store->renameSpeaker(meeting.id, li, "Nobody hears this");
  EXPECT_TRUE(calls.empty());
}

// The hook needs the old name, which the store can only know after loading the transcript. This
// differs from editing a line, which leaves an uncached transcript uncached.
TEST_F(MeetingStoreEditsTest, RenameSpeakerOfAnUncachedTranscriptLoadsItFirst) {
  uncache();
  std::vector<std::string> oldNames;
  store->onSpeakerRenamed = [&](const UUID&, const std::string& from, const std::string&) { oldNames.push_back(from); };

  store->renameSpeaker(meeting.id, stored.speakers[1].id, "Samantha");

  EXPECT_TRUE(store->isTranscriptCached(meeting.id));
  EXPECT_EQ(speaker(1).name, "Samantha");
  EXPECT_EQ(oldNames, std::vector<std::string>{"Sam"});
}

TEST_F(MeetingStoreEditsTest, MergeMovesTheLinesAndRereadsWhenASpeakerIsUnknown) {
  const UUID li = stored.speakers[0].id, sam = stored.speakers[1].id;
  const auto revision = store->transcriptRevision.value();
  // Must be caught before any work: treated as a normal merge, it would remove the very speaker
  // that receives the lines.
  store->mergeSpeaker(meeting.id, sam, sam);
  EXPECT_EQ(store->transcriptRevision.value(), revision) << "merging a speaker into itself does nothing";

  store->mergeSpeaker(meeting.id, sam, li);
  ASSERT_EQ(store->transcript(meeting.id)->speakers.size(), 1u);
  for (const auto& u : store->transcript(meeting.id)->utterances) EXPECT_EQ(u.speakerID, li);
  EXPECT_TRUE(speaker(0).voiceprintID) << "the target keeps its voiceprint";
  expectMirrorsTheDatabase("merge");

  // Changed behind the store's back, then a merge the cache cannot apply: re-read.
  db->renameSpeaker(meeting.id, li, "Renamed elsewhere");
  // The random id stands for a speaker missing from the cached transcript. The name changed in the
  // database appears only because the store reads it again.
  store->mergeSpeaker(meeting.id, UUID::random(), li);
  EXPECT_EQ(speaker(0).name, "Renamed elsewhere");
  // One step for the real merge and one for the re-read; the merge into itself added none.
  EXPECT_EQ(store->transcriptRevision.value(), revision + 2);
}

// Assigning sets name and voiceprint together and always clears the candidate. It does not call
// the rename hook, even when the name changes.
TEST_F(MeetingStoreEditsTest, AssignAndClearCandidateSetTheVoiceprintLinks) {
  const UUID sam = stored.speakers[1].id;
  ASSERT_TRUE(speaker(1).candidateVoiceprintID);
  bool hooked = false;
  store->onSpeakerRenamed = [&](const UUID&, const std::string&, const std::string&) { hooked = true; };

  // The name is trimmed here as well, and no voiceprint means that an existing link is removed.
  store->assignSpeaker(meeting.id, sam, std::nullopt, " Samuel ");
  EXPECT_EQ(speaker(1).name, "Samuel");
  EXPECT_FALSE(speaker(1).voiceprintID);
  EXPECT_FALSE(speaker(1).candidateVoiceprintID);
  expectMirrorsTheDatabase("assign without a voiceprint");

  const UUID person = UUID::random();
  store->assignSpeaker(meeting.id, sam, person, "Sam");
  EXPECT_EQ(speaker(1).voiceprintID, person);
  expectMirrorsTheDatabase("assign");
  EXPECT_FALSE(hooked);

  const UUID li = stored.speakers[0].id;
  // Written past the store, so the cached copy is out of date until the reload on the next line.
  db->assignSpeaker(meeting.id, li, std::nullopt, "Li");  // leaves no candidate either
  store->reloadTranscript(meeting.id);
  store->clearSpeakerCandidate(meeting.id, li);
  expectMirrorsTheDatabase("clear candidate");
}

TEST_F(MeetingStoreEditsTest, EditsOfAnUncachedTranscriptRaiseTheRevisionAndShowFromTheDatabase) {
  uncache();
  const auto revision = store->transcriptRevision.value();

  // The edit goes to the database and raises the revision, so observers read again, but it does
  // not load the transcript.
  store->editUtterance(meeting.id, stored.utterances[0].id, "from the database");

  EXPECT_EQ(store->transcriptRevision.value(), revision + 1);
  // Has to come before line(0), which loads the transcript into the cache.
  EXPECT_FALSE(store->isTranscriptCached(meeting.id));
  EXPECT_EQ(line(0).editedText, "from the database");
}

// The store shows a correction even if the database did not take it, and logs nothing. Cache and
// database then differ until the next re-read.
TEST_F(MeetingStoreEditsTest, RefusedEditsStillShowInTheCache) {
  refuse("UPDATE", "speakers");
  // Correcting a line adds a row to this table, so refusing the insert makes the edit fail.
  refuse("INSERT", "content_revisions");

  store->renameSpeaker(meeting.id, stored.speakers[0].id, "Shown");
  store->editUtterance(meeting.id, stored.utterances[0].id, "shown");

  EXPECT_EQ(speaker(0).name, "Shown");
  EXPECT_EQ(line(0).editedText, "shown");
  EXPECT_EQ(db->loadTranscript(meeting.id)->speakers[0].name, "Li");
  EXPECT_TRUE(logLines().empty());
  // Replaces the cached copy with the stored one, and the refused name is lost.
  store->reloadTranscript(meeting.id);
  EXPECT_EQ(speaker(0).name, "Li") << "the stored transcript wins at the next re-read";
}

// Each flip is checked in the cache and in the database, since a change in only one of them would
// show up after a relaunch or not at all.
TEST_F(MeetingStoreEditsTest, ToggleActionItemFlipsAndBumpsTheSummaryRevision) {
  const ActionItem todo{.id = UUID::random(), .text = "Send the notes"};
  ASSERT_TRUE(store->setDocArtifacts(SummaryDoc{}, {todo}, meeting.id));
  const auto revision = store->summaryRevision.value();

  store->toggleActionItem(meeting.id, todo.id);
  EXPECT_TRUE(store->actionItems(meeting.id)->at(0).done);
  EXPECT_TRUE(db->loadActionItems(meeting.id).at(0).done);
  store->toggleActionItem(meeting.id, todo.id);
  EXPECT_FALSE(store->actionItems(meeting.id)->at(0).done);
  EXPECT_FALSE(db->loadActionItems(meeting.id).at(0).done);
  // Both flips count, although the item ends as it began.
  EXPECT_EQ(store->summaryRevision.value(), revision + 2);

  store->toggleActionItem(meeting.id, UUID::random());
  EXPECT_EQ(store->summaryRevision.value(), revision + 2) << "an unknown item changes nothing";

  // Not cached yet: read first, then flipped.
  const Meeting other = makeMeeting("other", 1'741'860'000'000);
  store->add(other);
  const ActionItem otherTodo{.id = UUID::random(), .text = "Book the room"};
  // Saved past the store, so the store has not cached these items when the toggle arrives.
  db->saveDoc(SummaryDoc{}, {otherTodo}, other.id, std::nullopt);
  store->toggleActionItem(other.id, otherTodo.id);
  EXPECT_TRUE(store->actionItems(other.id)->at(0).done);
}

}  // namespace
}  // namespace vorn
