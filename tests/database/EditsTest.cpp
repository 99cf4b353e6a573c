// Transcript edits and speaker operations, with the search rows they keep in step.

#include <gtest/gtest.h>

#include "Database/AppDatabase.hpp"
#include "TranscriptFixture.hpp"

namespace vorn {
namespace {

using fixture::addMeeting;
using fixture::count;
using fixture::line;
using fixture::speaker;
using fixture::transcriptRows;

// Runs transcript edits, deletions, restores and speaker operations on an in-memory database, then
// checks the reloaded transcript together with its search rows. Each Library holds one meeting
// with a single speaker, a line and an echo of that line. The db member must stay ahead of
// meeting, because members are initialised in declaration order and meeting is created by writing
// to db. The transcript member is a snapshot from setup that supplies ids, while loaded() reads
// the current state.
struct Library {
  AppDatabase db = AppDatabase::inMemory();
  UUID meeting = addMeeting(db);
  Transcript transcript;

  // One speaker, a plain line at 0 ms and an echo of it at 100 ms.
  Library() {
    Speaker s = speaker("Li");
    Utterance plain = line(s, 0, 1000, "hello wrold");
    Utterance echo = line(s, 100, 900, "hello");
    echo.echoOf = plain.id;
    db.saveTranscript(Transcript{{s}, {plain, echo}}, meeting);
    transcript = *db.loadTranscript(meeting);
  }
  // Index 0 is the line at 0 ms and index 1 the echo at 100 ms. The ids come from the snapshot, so
  // they stay usable after the line itself is edited or deleted.
  UUID plain() const { return transcript.utterances[0].id; }
  UUID echo() const { return transcript.utterances[1].id; }
  // Queries again on each call, since the snapshot does not show later edits. The result is a copy
  // because the loaded transcript is a temporary, and at() throws if the line is missing.
  Utterance loaded(std::size_t i) const { return db.loadTranscript(meeting)->utterances.at(i); }
  // Counts over the whole database, not per line, so a test that expects 1 or 0 must edit a single
  // line.
  std::int64_t userRevisions() const {
    return count(db, "SELECT COUNT(*) FROM content_revisions WHERE origin = 'user'");
  }
};

TEST(Edits, EditKeepsOneRevisionAndTheSearchRowInStep) {
  Library lib;
  lib.db.editUtterance(lib.meeting, lib.plain(), "hello world");
  lib.db.editUtterance(lib.meeting, lib.plain(), "Hello, world");
  // Two edits of one line leave one revision: the second text replaces the first instead of adding
  // to a history.
  EXPECT_EQ(lib.userRevisions(), 1);
  EXPECT_EQ(lib.loaded(0).editedText, "Hello, world");
  // The one expected row also shows that the echo is not indexed, as it would otherwise add a
  // second row.
  EXPECT_EQ(transcriptRows(lib.db, lib.meeting), std::vector<std::string>{"Hello, world@0"});

  // Back to the recognised text: no revision at all.
  lib.db.editUtterance(lib.meeting, lib.plain(), "hello wrold");
  EXPECT_EQ(lib.userRevisions(), 0);
  EXPECT_FALSE(lib.loaded(0).editedText.has_value());
  EXPECT_EQ(transcriptRows(lib.db, lib.meeting), std::vector<std::string>{"hello wrold@0"});

  // The empty text is a revision, and leaves nothing to search.
  lib.db.editUtterance(lib.meeting, lib.plain(), "");
  // An optional without a value never equals "", so this tells a line edited to nothing from a
  // line that was never edited.
  EXPECT_EQ(lib.loaded(0).editedText, "");
  EXPECT_TRUE(transcriptRows(lib.db, lib.meeting).empty());

  // Reverting removes the empty revision too, and the recognised text becomes searchable again.
  lib.db.revertUtterance(lib.meeting, lib.plain());
  EXPECT_EQ(lib.userRevisions(), 0);
  EXPECT_EQ(transcriptRows(lib.db, lib.meeting), std::vector<std::string>{"hello wrold@0"});
}

TEST(Edits, CanonicallyEquivalentTextIsTheRawText) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker s = speaker("Li");
  db.saveTranscript(Transcript{{s}, {line(s, 0, 1000, "caf\xC3\xA9")}}, m);  // U+00E9
  // The stored é is the bytes C3 A9 and the edit spells it 65 CC 81. A plain byte comparison would
  // see a change and store a revision, so the texts have to be compared by canonical equivalence.
  db.editUtterance(m, db.loadTranscript(m)->utterances[0].id, "cafe\xCC\x81");  // e + U+0301
  // There is no filter on origin here, so a revision of any kind would fail the test.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM content_revisions"), 0);
}

TEST(Edits, DeleteAndRestoreKeepRevisionsAndSkipEchoes) {
  Library lib;
  lib.db.editUtterance(lib.meeting, lib.plain(), "edited");
  lib.db.deleteUtterance(lib.meeting, lib.plain(), fixture::at(1000));
  // Deleting a line that is already deleted moves its date, so 2000 replaces 1000.
  lib.db.deleteUtterance(lib.meeting, lib.plain(), fixture::at(2000));
  EXPECT_EQ(lib.loaded(0).deletedAt, fixture::at(2000));
  EXPECT_TRUE(transcriptRows(lib.db, lib.meeting).empty());

  // Editing a deleted line stores the text but indexes nothing until it is restored.
  lib.db.editUtterance(lib.meeting, lib.plain(), "edited again");
  EXPECT_TRUE(transcriptRows(lib.db, lib.meeting).empty());
  lib.db.restoreUtterance(lib.meeting, lib.plain());
  EXPECT_FALSE(lib.loaded(0).deletedAt.has_value());
  EXPECT_EQ(lib.loaded(0).editedText, "edited again");
  EXPECT_EQ(transcriptRows(lib.db, lib.meeting), std::vector<std::string>{"edited again@0"});

  lib.db.deleteUtterance(lib.meeting, lib.echo(), fixture::at(3000));
  lib.db.restoreUtterance(lib.meeting, lib.echo());
  EXPECT_FALSE(lib.loaded(1).deletedAt.has_value());
  // Neither restoring nor editing an echo may give it a search row, so the plain line's row is
  // still the only one below.
  lib.db.editUtterance(lib.meeting, lib.echo(), "echo text");
  EXPECT_EQ(transcriptRows(lib.db, lib.meeting), std::vector<std::string>{"edited again@0"});
}

TEST(Edits, UnknownIdsChangeNothing) {
  Library lib;
  auto before = lib.db.loadTranscript(lib.meeting);
  UUID nobody = UUID::random();
  lib.db.editUtterance(lib.meeting, nobody, "x");
  lib.db.revertUtterance(lib.meeting, nobody);
  lib.db.deleteUtterance(lib.meeting, nobody, fixture::at(1));
  lib.db.restoreUtterance(lib.meeting, nobody);
  // The speaker id used next exists, but belongs to lib.meeting. Both calls must match on the
  // meeting as well as the speaker, or the rename would show up in the comparison at the end.
  UUID otherMeeting = addMeeting(lib.db, "Other", 2'000'000);
  lib.db.renameSpeaker(otherMeeting, before->speakers[0].id, "Stolen");
  lib.db.mergeSpeaker(otherMeeting, before->speakers[0].id, nobody);
  EXPECT_EQ(lib.db.loadTranscript(lib.meeting), before);
}

TEST(Edits, SpeakerLinks) {
  Library lib;
  UUID s = lib.transcript.speakers[0].id;
  UUID voice = UUID::random();
  UUID suggestion = UUID::random();
  // Writes both links straight into the row. It runs again before each operation, because the one
  // before has already cleared a link and a check for an empty field would then prove nothing.
  auto setLinks = [&] {
    lib.db.writer->write([&](Connection& c) {
      c.execute("UPDATE speakers SET voiceprint_id = ?, candidate_voiceprint_id = ? WHERE id = ?", {voice, suggestion, s});
    });
  };
  auto speakerNow = [&] { return lib.db.loadTranscript(lib.meeting)->speakers.at(0); };

  setLinks();
  // A name typed by hand drops the confirmed link and the suggestion alike.
  lib.db.renameSpeaker(lib.meeting, s, "Wang");
  EXPECT_EQ(speakerNow().name, "Wang");
  EXPECT_FALSE(speakerNow().voiceprintID.has_value());
  EXPECT_FALSE(speakerNow().candidateVoiceprintID.has_value());

  setLinks();
  lib.db.assignSpeaker(lib.meeting, s, voice, "Zhang");
  EXPECT_EQ(speakerNow().name, "Zhang");
  EXPECT_EQ(speakerNow().voiceprintID, voice);
  EXPECT_FALSE(speakerNow().candidateVoiceprintID.has_value());
  // The name stays the same, so only the missing voice can explain why the link is cleared.
  lib.db.assignSpeaker(lib.meeting, s, std::nullopt, "Zhang");
  EXPECT_FALSE(speakerNow().voiceprintID.has_value());

  setLinks();
  // Only the suggestion goes; the confirmed link has to survive.
  lib.db.clearSpeakerCandidate(lib.meeting, s);
  EXPECT_EQ(speakerNow().voiceprintID, voice);
  EXPECT_FALSE(speakerNow().candidateVoiceprintID.has_value());
}

TEST(Edits, MergeMovesEveryGenerationAndOnlyWithinTheMeeting) {
  AppDatabase db = AppDatabase::inMemory();
  UUID m = addMeeting(db);
  Speaker a = speaker("A", false, 1, 0);
  Speaker b = speaker("B", false, 2, 1);
  db.saveTranscript(Transcript{{a, b}, {line(a, 0, 1, "a1"), line(b, 1, 2, "b1")}}, m);
  // Saving again keeps the first generation's lines, so each speaker now owns two: a1 and a2 for
  // A, b1 and b2 for B.
  db.saveTranscript(Transcript{{a, b}, {line(a, 0, 1, "a2"), line(b, 1, 2, "b2")}}, m);
  auto loaded = *db.loadTranscript(m);
  UUID rowA = loaded.speakers[0].id, rowB = loaded.speakers[1].id;

  UUID other = addMeeting(db, "Other", 2'000'000);
  Speaker c = speaker("C");
  db.saveTranscript(Transcript{{c}, {line(c, 0, 1, "c")}}, other);
  UUID rowC = db.loadTranscript(other)->speakers[0].id;

  // Merging a speaker into itself must do nothing. Moving the lines and then removing the source
  // would delete the very speaker they were moved to.
  db.mergeSpeaker(m, rowA, rowA);
  db.mergeSpeaker(m, rowA, rowC);  // C belongs to another meeting
  // Still a1 and a2, so neither refused merge moved a line.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utterances WHERE speaker_id = ?", {rowA}), 2);

  db.mergeSpeaker(m, rowA, rowB);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM speakers WHERE id = ?", {rowA}), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utterances WHERE speaker_id = ?", {rowB}), 4);  // both generations
  // B is left exactly as it was loaded: the merge takes over A's lines, not its name or other
  // fields.
  EXPECT_EQ(db.loadTranscript(m)->speakers, std::vector<Speaker>{loaded.speakers[1]});

  db.mergeSpeaker(m, rowA, rowB);  // A is gone: nothing to do
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM utterances WHERE speaker_id = ?", {rowB}), 4);
}

}  // namespace
}  // namespace vorn
