// The meeting store's list, caches and writes over a real library, with the database
// refusing writes and failing reads on purpose.

#include <cmath>
#include <limits>

#include "Models/Board/SummaryBoard.hpp"
#include "StoreFixture.hpp"
#include "support/CafFiles.hpp"

namespace vorn {
namespace {

using testing::makeMeeting;
using testing::makeTranscript;
using testing::Notifications;
using testing::withoutWordIDs;

// Meeting times are in milliseconds since the epoch, and 24 * 60 * 60 * 1000 gives the 86,400,000
// of one day. Tests add or subtract it to put meetings in a known order.
constexpr long long kDay = 86'400'000;
constexpr long long kMarch2025 = 1'740'787'200'000;  // 2025-03-01T00:00:00Z

SummaryDoc makeDoc(std::string headline, std::string overview) {
  return SummaryDoc{.headline = std::move(headline), .overview = std::move(overview)};
}

// The overview is left empty so that the headline is the board's one text.
// SetBoardRefusedStillCachesTheBoard relies on this when it compares allTexts() with a list of one
// string.
SummaryBoard makeBoard(std::string headline) {
  return SummaryBoard{{BoardBlock(HeroBlock{.id = UUID::random(), .headline = std::move(headline), .overview = ""})}};
}

// Each call draws a new id, so two items with the same text are different items. The test of the
// surviving tick needs exactly that.
ActionItem item(std::string text, bool done = false) {
  return ActionItem{.id = UUID::random(), .text = std::move(text), .done = done};
}

// Keeps the order of the input, so comparing the result checks the order of the list as well as
// its members.
std::vector<UUID> ids(const std::vector<Meeting>& meetings) {
  std::vector<UUID> result;
  for (const auto& m : meetings) result.push_back(m.id);
  return result;
}

class MeetingStoreTest : public testing::StoreTest {};

// Launch --------------------------------------------------------------------------------

TEST_F(MeetingStoreTest, LaunchRepairsTheLibraryBeforeListingIt) {
  // Two rows with known times: the interrupted one is a day newer than the older one. Its
  // processing state stands for work that was under way when the application ended.
  Meeting older = makeMeeting("older", kMarch2025);
  Meeting interrupted = makeMeeting("interrupted", kMarch2025 + kDay);
  interrupted.state = MeetingState::processing{0.4, "Transcribing"};
  {
    // The block ends the life of this database object before launch() opens the same library, so
    // launch finds the rows on disk just as after an earlier run.
    auto setup = AppDatabase::onDisk(library());
    setup.insertMeeting(older);
    setup.insertMeeting(interrupted);
  }
  // A recording the application never got to list: a sealed segment and nothing else.
  caf::writePCM(sessions() / "orphan" / "audio" / "track-mic-0000.caf", 16000, 16000);

  auto store = launch();

  // Two stored rows and one loose recording go in, and only the loose recording is reported as
  // recovered. The interrupted meeting is repaired in place and does not count here.
  ASSERT_EQ(store->recoveredMeetingIDs.value().size(), 1u);
  const UUID recovered = store->recoveredMeetingIDs.value()[0];
  EXPECT_EQ(ids(store->meetings.value()), (std::vector<UUID>{recovered, interrupted.id, older.id}))
      << "the recovered meeting is the newest";
  // The list is compared with a fresh read, so a repair that changed only memory or only the
  // database would show up here.
  EXPECT_EQ(store->meetings.value(), db->fetchAllMeetings());
  auto recoveredMeeting = store->meeting(recovered);
  ASSERT_TRUE(recoveredMeeting);
  EXPECT_TRUE(recoveredMeeting->state.is<MeetingState::failed>());
  // The segment holds 16000 samples at 16000 per second, which makes 1000 ms. The duration is
  // therefore worked out from the audio, as no row existed to supply it.
  EXPECT_EQ(recoveredMeeting->durationMs, 1000);
  // Nothing is left to carry on the processing after a restart, so launch turns that state into a
  // failure with a fixed reason. The comparison covers the reason too, not just the kind of state.
  EXPECT_EQ(store->meeting(interrupted.id)->state,
            MeetingState(MeetingState::failed{std::string(AppDatabase::interruptedReason)}));
  // Repairs at launch happen before anyone can hold an older summary or transcript, and both
  // revisions start from zero.
  EXPECT_EQ(store->summaryRevision.value(), 0);
  EXPECT_EQ(store->transcriptRevision.value(), 0);
}

TEST_F(MeetingStoreTest, LaunchOnAnUnreadableLibraryStartsEmptyAndSilent) {
  // This launch is made for its side effect: it sets up the library and the db handle that the
  // next lines write to. The store it returns is dropped at once.
  launch();
  db->insertMeeting(makeMeeting("kept", kMarch2025));
  hide("meetings");

  // The store is built directly on the open database whose meetings table has just been hidden.
  // The failing read must come from that database, so this step does not go through launch().
  auto store = MeetingStore::make(*db, sessions());
  EXPECT_TRUE(store->meetings.value().empty());
  EXPECT_TRUE(store->recoveredMeetingIDs.value().empty());
  EXPECT_TRUE(logLines().empty());

  unhide("meetings");
  // The empty list above came from a failed read, not from an empty table. With the table back,
  // the one inserted row is listed again.
  EXPECT_EQ(launch()->meetings.value().size(), 1u) << "nothing was lost";
}

// Adding and single-field writes ---------------------------------------------------------

TEST_F(MeetingStoreTest, AddListsTheMeetingFirstEvenWhenTheDatabaseRefusesIt) {
  auto store = launch();
  const Meeting first = makeMeeting("first", kMarch2025);
  // Committed before inserts are refused, so the relaunch at the end has one meeting to find and
  // one to miss.
  store->add(first);
  refuse("INSERT", "meetings");
  // Counting starts with this object, so the add of the first meeting above is not included in the
  // count of one expected below.
  Notifications<std::vector<Meeting>> published(store->meetings);

  // Dated a day before the first meeting on purpose. It still ends up at the front, which shows
  // that add() puts a meeting first and does not sort by time.
  const Meeting refused = makeMeeting("refused", kMarch2025 - kDay);
  store->add(refused);

  EXPECT_EQ(published.count(), 1u);
  EXPECT_EQ(ids(store->meetings.value()), (std::vector<UUID>{refused.id, first.id}));
  EXPECT_EQ(store->meeting(refused.id), refused);
  auto line = logged("meeting.insertFailed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["category"], "persistence");
  EXPECT_EQ(line["level"], "error");
  EXPECT_EQ(line["meeting"], refused.id.shortID());
  EXPECT_TRUE(line.contains("error"));

  allow("INSERT", "meetings");
  // A new launch lists what the database holds. The refused meeting lived in memory only, so it is
  // gone, while the first one is still there.
  EXPECT_EQ(ids(launch()->meetings.value()), (std::vector<UUID>{first.id})) << "the committed meeting survives";
}

TEST_F(MeetingStoreTest, ProcessingUpdatesCloserThanOneHundredthAreDropped) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  countUpdates("meetings");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  using P = MeetingState::processing;
  struct Row {
    const char* name;
    MeetingState from, to;
    bool goesOn;
  };
  // An update is dropped only when both states are processing, the stage is the same and the
  // progress differs by less than 0.01 in either direction. From 0.500, 0.509 is dropped and 0.510
  // goes on. NaN compares false with every bound, so a difference involving it never counts as
  // small and the update passes.
  const Row rows[] = {
      {"0.500 to 0.509, same stage", P{0.500, "Transcribing"}, P{0.509, "Transcribing"}, false},
      {"0.509 down to 0.500, same stage", P{0.509, "Transcribing"}, P{0.500, "Transcribing"}, false},
      {"0.500 to 0.510, same stage", P{0.500, "Transcribing"}, P{0.510, "Transcribing"}, true},
      {"0.500 to 0.505, another stage", P{0.500, "Transcribing"}, P{0.505, "Separating speakers"}, true},
      {"equal progress, another stage", P{0.5, "A"}, P{0.5, "B"}, true},
      {"a NaN progress", P{0.5, "A"}, P{nan, "A"}, true},
      {"from a NaN progress", P{nan, "A"}, P{0.5, "A"}, true},
      {"processing to pending summary", P{0.5, "A"}, MeetingState::pendingSummary{}, true},
      {"recording to processing", MeetingState::recording{}, P{0.0, "A"}, true},
      {"the same state again, not processing", MeetingState::done{}, MeetingState::done{}, true},
  };
  for (const Row& row : rows) {
    // Leaving the processing state first makes the next line's write certain to pass. The first
    // row ends at 0.500 and the second starts at 0.509; without this step that start would itself
    // be dropped as too close, and the row would test a different change.
    store->updateState(m.id, MeetingState::done{});
    store->updateState(m.id, row.from);
    // A NaN progress never equals itself, so compare the case and the stage.
    ASSERT_EQ(store->meeting(m.id)->state.caseName(), row.from.caseName()) << row.name;
    // Taken after the two preparing writes, so the difference below belongs to the update under
    // test alone.
    const auto writesBefore = updates();
    Notifications<std::vector<Meeting>> published(store->meetings);

    store->updateState(m.id, row.to);

    EXPECT_EQ(updates() - writesBefore, row.goesOn ? 1 : 0) << row.name;
    EXPECT_EQ(published.count(), row.goesOn ? 1u : 0u) << row.name;
    // A dropped update must leave the earlier state in the list, so the expected value is where
    // the row started.
    const MeetingState expected = row.goesOn ? row.to : row.from;
    EXPECT_EQ(store->meeting(m.id)->state.caseName(), expected.caseName()) << row.name;
    // Full equality also checks the progress number, which the case name does not. It is skipped
    // for states other than processing and for NaN, where a correct result would still compare
    // unequal.
    if (auto* p = expected.as<P>(); p && !std::isnan(p->progress)) {
      EXPECT_EQ(store->meeting(m.id)->state, expected) << row.name;
    }
  }
}

TEST_F(MeetingStoreTest, SmallStepsAreWrittenEachTimeTheyDriftOneHundredthFromTheLastWritten) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  // This write sets the reference value of 0.500. It comes before countUpdates(), so only the
  // small steps that follow are counted.
  store->updateState(m.id, MeetingState::processing{0.5, "Transcribing"});
  countUpdates("meetings");

  std::vector<double> written;
  for (int step = 1; step <= 10; ++step) {
    // Each step is 0.004, well under the 0.01 limit. If the store compared with the last value
    // offered instead of the last one written, no step would pass and the progress would stand
    // still at 0.500.
    const double progress = 0.5 + 0.004 * step;
    const auto before = updates();
    store->updateState(m.id, MeetingState::processing{progress, "Transcribing"});
    if (updates() > before) written.push_back(progress);
  }
  // 0.512 is the first step 0.01 past 0.500, 0.524 the first past 0.512, 0.536 past 0.524.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_DOUBLE_EQ(written[0], 0.512);
  EXPECT_DOUBLE_EQ(written[1], 0.524);
  EXPECT_DOUBLE_EQ(written[2], 0.536);
  // The tenth step offers 0.540, only 0.004 past the last write, and is dropped. The list
  // therefore keeps 0.536 and agrees with the database.
  EXPECT_DOUBLE_EQ(store->meeting(m.id)->state.as<MeetingState::processing>()->progress, 0.536);
}

TEST_F(MeetingStoreTest, FieldWritesPublishAfterAFailedWriteAndIgnoreUnlistedMeetings) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  const UUID unlisted = UUID::random();
  // The row has to exist in the database. Without it an UPDATE would match nothing, and the count
  // of zero below would prove nothing about whether the store checks its own list.
  db->insertMeeting(makeMeeting("in the database only", kMarch2025, MeetingSource::zoom, unlisted));
  countUpdates("meetings");

  // One row pairs a setter with a check that its value arrived. The same check is used on the
  // listed meeting and on the stored one.
  struct Row {
    const char* name;
    std::function<void(MeetingStore&, const UUID&)> write;
    std::function<bool(const Meeting&)> shows;
  };
  const Row rows[] = {
      {"state", [](MeetingStore& s, const UUID& id) { s.updateState(id, MeetingState::pendingSummary{}); },
       [](const Meeting& x) { return x.state.is<MeetingState::pendingSummary>(); }},
      {"duration", [](MeetingStore& s, const UUID& id) { s.setDuration(123'456, id); },
       [](const Meeting& x) { return x.durationMs == 123'456; }},
      {"session path", [](MeetingStore& s, const UUID& id) { s.setSessionPath("/x/audio", id); },
       [](const Meeting& x) { return x.sessionPath == "/x/audio"; }},
      {"language", [](MeetingStore& s, const UUID& id) { s.setLanguage(TranscriptionLanguage::european, id); },
       [](const Meeting& x) { return x.language == TranscriptionLanguage::european; }},
  };
  for (const Row& row : rows) {
    Notifications<std::vector<Meeting>> published(store->meetings);
    row.write(*store, unlisted);
    // updates() counts from an empty table here, because the end of each pass clears test_updates.
    // Hence the plain 0 and, after the second write, the plain 1.
    EXPECT_EQ(updates(), 0) << row.name << ": an unlisted meeting is not written";
    EXPECT_EQ(published.count(), 0u) << row.name;

    row.write(*store, m.id);
    EXPECT_EQ(updates(), 1) << row.name;
    EXPECT_EQ(published.count(), 1u) << row.name;
    EXPECT_TRUE(row.shows(*store->meeting(m.id))) << row.name;
    // Reads back from the database rather than from the list, since the list would show the new
    // value even if the write had failed.
    for (const Meeting& stored : db->fetchAllMeetings()) {
      if (stored.id == m.id) {
        EXPECT_TRUE(row.shows(stored)) << row.name << ": stored";
      }
    }
    // Clears the counted updates so that the next row starts from zero again.
    sql("DELETE FROM test_updates");
  }

  // Refused: the list shows the value all the same, and nothing is logged.
  refuse("UPDATE", "meetings");
  for (const Row& row : rows) {
    Notifications<std::vector<Meeting>> published(store->meetings);
    // These four writes give every field a value that differs from the one its row sets, for
    // example a duration of 1 against 123456. The check after row.write() can then pass only
    // through that write and not through what an earlier pass left behind.
    store->updateState(m.id, MeetingState::done{});
    store->setDuration(1, m.id);
    store->setSessionPath("", m.id);
    store->setLanguage(TranscriptionLanguage::chineseMixed, m.id);
    row.write(*store, m.id);
    EXPECT_TRUE(row.shows(*store->meeting(m.id))) << row.name;
    // Four resetting writes and the one under test make five. Each is published although the
    // database refused each of them.
    EXPECT_EQ(published.count(), 5u) << row.name;
  }
  EXPECT_TRUE(logLines().empty());
}

// Transcripts -------------------------------------------------------------------------

TEST_F(MeetingStoreTest, SetTranscriptCachesWhatTheDatabaseStored) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  const Transcript given = makeTranscript();

  EXPECT_TRUE(store->setTranscript(given, m.id));

  EXPECT_EQ(store->transcriptRevision.value(), 1);
  ASSERT_TRUE(store->isTranscriptCached(m.id));
  auto cached = store->transcript(m.id);
  ASSERT_TRUE(cached);
  // The cache is compared with a separate read of the database, so it has to hold what was stored
  // and not simply what was handed in.
  EXPECT_EQ(withoutWordIDs(*cached), withoutWordIDs(*db->loadTranscript(m.id)));
  // Saving gives the utterances new ids. Had the store cached the transcript it was given, later
  // work by utterance id would not find the stored rows.
  EXPECT_NE(cached->utterances[0].id, given.utterances[0].id) << "the database's utterance ids";
  EXPECT_EQ(cached->utterances[0].rawText, given.utterances[0].rawText);
  // Both sides are pointers, so this checks that the very same object is returned, not an equal
  // one.
  EXPECT_EQ(store->transcript(m.id), cached) << "a redraw gets the shared value, not a copy";
}

TEST_F(MeetingStoreTest, SetTranscriptRefusedReturnsFalseAndCachesTheGivenTranscript) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  // A first generation is committed so that the refused save has something it could damage. It
  // also accounts for the first of the two revisions expected below.
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  const auto committed = *db->loadTranscript(m.id);
  refuse("INSERT", "generations");
  Transcript given = makeTranscript();
  // Dropping one utterance makes this transcript differ from the committed one. The equality check
  // and the logged count of 2 then tell clearly which of the two is in the cache.
  given.utterances.pop_back();

  EXPECT_FALSE(store->setTranscript(given, m.id));

  // The revision rises for a refused save too, because the transcript on show has changed either
  // way.
  EXPECT_EQ(store->transcriptRevision.value(), 2);
  EXPECT_EQ(*store->transcript(m.id), given);
  auto line = logged("transcript.saveFailed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["utterances"], 2);
  EXPECT_EQ(line["meeting"], m.id.shortID());
  EXPECT_EQ(withoutWordIDs(*db->loadTranscript(m.id)), withoutWordIDs(committed)) << "the stored generation is untouched";
}

TEST_F(MeetingStoreTest, TranscriptReadsCacheWhatIsFoundAndNothingElse) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);

  EXPECT_EQ(store->transcript(m.id), nullptr);
  EXPECT_FALSE(store->isTranscriptCached(m.id)) << "an absence is not cached";
  // Written past the store, which therefore hears nothing of it. Had the earlier absence been
  // remembered, the next call would still return null.
  db->saveTranscript(makeTranscript(), m.id);
  ASSERT_NE(store->transcript(m.id), nullptr) << "the next call reads again";

  hide("utterances");
  const Meeting other = makeMeeting("other", kMarch2025);
  store->add(other);
  // A failed read and a missing transcript both give null to the caller. Neither is kept, so a
  // later call can still succeed once the table is readable.
  EXPECT_EQ(store->transcript(other.id), nullptr);
  EXPECT_FALSE(store->isTranscriptCached(other.id)) << "a read error is not cached";
  EXPECT_NE(store->transcript(m.id), nullptr) << "cached before the failure";
  // Reading, even when it fills the cache, is not a change and leaves the revision alone.
  EXPECT_EQ(store->transcriptRevision.value(), 0);
}

TEST_F(MeetingStoreTest, ReloadReplacesOrDropsTheCachedTranscript) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  auto stored = *db->loadTranscript(m.id);
  // Renamed directly in the database, so the cached transcript now holds the old name until the
  // store is told to reload.
  db->renameSpeaker(m.id, stored.speakers[0].id, "Changed elsewhere");

  store->reloadTranscript(m.id);
  EXPECT_EQ(store->transcript(m.id)->speakers[0].name, "Changed elsewhere");
  EXPECT_EQ(store->transcriptRevision.value(), 2);

  hide("utterances");
  // The reload cannot read the utterances. It drops the cached transcript rather than keep one
  // that may be out of date, and still raises the revision from 2 to 3 so that observers look
  // again.
  store->reloadTranscript(m.id);
  EXPECT_FALSE(store->isTranscriptCached(m.id));
  EXPECT_EQ(store->transcriptRevision.value(), 3);
}

TEST_F(MeetingStoreTest, BackgroundLoadLeavesTheCacheToPrimeWhichNeverReplaces) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  db->saveTranscript(makeTranscript(), m.id);

  // value() waits for the background read to finish, so the cache check below cannot run too
  // early.
  auto loaded = store->loadTranscriptInBackground(m.id).value();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(withoutWordIDs(*loaded), withoutWordIDs(*db->loadTranscript(m.id)));
  EXPECT_FALSE(store->isTranscriptCached(m.id)) << "the background read touches no cache";
  EXPECT_FALSE(store->loadTranscriptInBackground(UUID::random()).value());

  // The copies differ from the loaded transcript only in the first speaker's name, which marks
  // which of the two calls filled the cache.
  Transcript primed = *loaded;
  primed.speakers[0].name = "primed";
  store->primeTranscriptCache(primed, m.id);
  EXPECT_EQ(store->transcript(m.id)->speakers[0].name, "primed");
  Transcript later = *loaded;
  later.speakers[0].name = "later";
  store->primeTranscriptCache(later, m.id);
  EXPECT_EQ(store->transcript(m.id)->speakers[0].name, "primed") << "the cached transcript wins";

  const Meeting gone = makeMeeting("gone", kMarch2025);
  store->add(gone);
  store->deleteMeeting(gone.id);
  // A load can finish after its meeting was deleted. Priming must then do nothing, or the
  // deletion's clean-up would be undone by a late result.
  store->primeTranscriptCache(*loaded, gone.id);
  EXPECT_FALSE(store->isTranscriptCached(gone.id)) << "deleted while loading";
  EXPECT_EQ(store->transcriptRevision.value(), 0);
}

// Summaries ---------------------------------------------------------------------------

TEST_F(MeetingStoreTest, SetDocArtifactsCachesTheDocDropsTheBoardRereadsItemsAndPublishesTwice) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  // The summary is tied to the generation that is active when it is saved, so a transcript has to
  // be there first. The staleness checks at the end depend on it.
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  const auto first = item("Send the notes");
  ASSERT_TRUE(store->setDocArtifacts(makeDoc("Old", "old"), {first}, m.id));
  store->toggleActionItem(m.id, first.id);
  // Set after the summary, because saving a summary drops the board. In the other order there
  // would be no board left for the second save to remove.
  ASSERT_TRUE(store->setBoard(makeBoard("board"), m.id));
  ASSERT_NE(store->board(m.id), nullptr);
  const auto revision = store->summaryRevision.value();
  Notifications<std::vector<Meeting>> published(store->meetings);

  // Same text as the first item, but a new id and not ticked. If the list then shows it as done,
  // the tick can only have come from the database matching the text.
  const auto again = item("Send the notes");
  EXPECT_TRUE(store->setDocArtifacts(makeDoc("Budget review", "We agreed on the budget."), {again}, m.id));

  // One save raises the revision once, although the meeting list is published twice: once for the
  // preview and once for the title.
  EXPECT_EQ(store->summaryRevision.value(), revision + 1);
  EXPECT_EQ(*store->doc(m.id), makeDoc("Budget review", "We agreed on the budget."));
  ASSERT_EQ(store->actionItems(m.id)->size(), 1u);
  EXPECT_TRUE(store->actionItems(m.id)->at(0).done) << "re-read: the tick survived by its text";
  EXPECT_EQ(store->board(m.id), nullptr) << "the board was dropped and the database holds none now";
  ASSERT_EQ(published.count(), 2u);
  EXPECT_EQ(published.seen[0][0].summaryPreview, "We agreed on the budget.");
  EXPECT_EQ(published.seen[0][0].summaryTitle, "Old") << "preview first, then title";
  EXPECT_EQ(published.seen[1][0].summaryTitle, "Budget review");
  EXPECT_EQ(store->meeting(m.id)->displayTitle(), "Budget review");
  EXPECT_FALSE(store->isSummaryStale(m.id)) << "tied to the active generation";
  // A new transcript makes another generation active, while the summary stays tied to the earlier
  // one. That mismatch is what makes it stale.
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  EXPECT_TRUE(store->isSummaryStale(m.id));
  EXPECT_NE(store->doc(m.id), nullptr) << "a transcript save leaves the summary caches";
}

TEST_F(MeetingStoreTest, SetDocArtifactsRefusedStillShowsTheNewSummary) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  const auto kept = item("kept");
  ASSERT_TRUE(store->setDocArtifacts(makeDoc("Stored", "stored"), {kept}, m.id));
  // The condition narrows the refusal to rows of kind doc, so other artifacts could still be
  // inserted.
  refuse("INSERT", "artifacts", "NEW.kind = 'doc'");
  Notifications<std::vector<Meeting>> published(store->meetings);

  EXPECT_FALSE(store->setDocArtifacts(makeDoc("Shown", "shown"), {item("new")}, m.id));

  EXPECT_EQ(published.count(), 2u);
  EXPECT_EQ(store->meeting(m.id)->summaryPreview, "shown");
  EXPECT_EQ(store->meeting(m.id)->summaryTitle, "Shown");
  // Memory and database part ways here on purpose: the user sees the new summary while the
  // database keeps the old one.
  EXPECT_EQ(store->doc(m.id)->headline, "Shown");
  // The items follow another rule than the summary. They are read again after the save, so the
  // refused item is absent and the stored one remains.
  EXPECT_EQ(*store->actionItems(m.id), std::vector<ActionItem>{kept}) << "re-read from the database";
  EXPECT_EQ(store->summaryRevision.value(), 2);
  auto line = logged("doc.saveFailed");
  ASSERT_FALSE(line.is_null());
  EXPECT_EQ(line["meeting"], m.id.shortID());

  // With the items unreadable too, the given ones are cached.
  hide("action_items");
  // The fresh read of the items fails this time, which leaves the given list as the best one
  // available.
  const auto given = item("given");
  EXPECT_FALSE(store->setDocArtifacts(makeDoc("Shown", "shown"), {given}, m.id));
  EXPECT_EQ(*store->actionItems(m.id), std::vector<ActionItem>{given});
  unhide("action_items");
  allow("INSERT", "artifacts");
  EXPECT_EQ(db->loadDoc(m.id)->headline, "Stored") << "the committed summary survives";
}

TEST_F(MeetingStoreTest, SetDocArtifactsForAnUnlistedMeetingSavesAndCachesWithoutPublishing) {
  auto store = launch();
  const UUID unlisted = UUID::random();
  db->insertMeeting(makeMeeting("not listed", kMarch2025, MeetingSource::zoom, unlisted));
  Notifications<std::vector<Meeting>> published(store->meetings);

  // The generation is named by the caller here, whereas the other calls leave that argument out.
  EXPECT_TRUE(store->setDocArtifacts(makeDoc("H", "O"), {}, unlisted, "generation-1"));

  // There is no list entry whose preview or title could change, so nothing is published. The save,
  // the cache and the revision work as for a listed meeting.
  EXPECT_EQ(published.count(), 0u);
  EXPECT_EQ(store->doc(unlisted)->headline, "H");
  EXPECT_EQ(db->loadDoc(unlisted)->headline, "H");
  EXPECT_EQ(store->summaryRevision.value(), 1);
}

TEST_F(MeetingStoreTest, SetBoardRefusedStillCachesTheBoard) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  ASSERT_TRUE(store->setBoard(makeBoard("stored"), m.id));
  EXPECT_EQ(*store->board(m.id), *db->loadBoard(m.id));
  refuse("INSERT", "artifacts", "NEW.kind = 'board'");

  EXPECT_FALSE(store->setBoard(makeBoard("shown"), m.id));

  // The cache holds the refused board while the database still has the earlier one, the same split
  // as for a refused summary.
  EXPECT_EQ(store->board(m.id)->allTexts(), std::vector<std::string>{"shown"});
  EXPECT_EQ(store->summaryRevision.value(), 2);
  EXPECT_FALSE(logged("board.saveFailed").is_null());
  EXPECT_EQ(db->loadBoard(m.id)->allTexts(), std::vector<std::string>{"stored"});
}

TEST_F(MeetingStoreTest, ActionItemsCacheTheEmptyListOfAReadErrorUntilReplaced) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  // Saved past the store, so its cache is still empty and the first call to actionItems() has to
  // read.
  db->saveDoc(makeDoc("H", "O"), {item("one")}, m.id, std::nullopt);
  hide("action_items");

  EXPECT_TRUE(store->actionItems(m.id)->empty());
  unhide("action_items");
  // The items differ from transcripts, summaries and boards here: a failed read leaves an empty
  // list in the cache, and a readable table alone does not bring the stored item back. A new save
  // or a deletion replaces it.
  EXPECT_TRUE(store->actionItems(m.id)->empty()) << "the fallback stays cached";
  EXPECT_EQ(store->doc(m.id)->headline, "H");

  ASSERT_TRUE(store->setDocArtifacts(makeDoc("H2", "O2"), {item("two")}, m.id));
  ASSERT_EQ(store->actionItems(m.id)->size(), 1u);
  EXPECT_EQ(store->actionItems(m.id)->at(0).text, "two");

  hide("action_items");
  const Meeting other = makeMeeting("other", kMarch2025);
  // This meeting is neither listed nor stored at this point. The failed read still leaves an empty
  // list in the cache under its id.
  EXPECT_TRUE(store->actionItems(other.id)->empty());
  unhide("action_items");
  // Deleting clears the cached items even for an id that is not in the list. Otherwise the row
  // inserted next would keep showing the empty list.
  store->deleteMeeting(other.id);
  db->insertMeeting(other);
  db->saveDoc(makeDoc("H", "O"), {item("three")}, other.id, std::nullopt);
  EXPECT_EQ(store->actionItems(other.id)->size(), 1u) << "delete dropped the fallback";
}

TEST_F(MeetingStoreTest, DocAndBoardAbsencesAreNotCached) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  EXPECT_EQ(store->doc(m.id), nullptr);
  EXPECT_EQ(store->board(m.id), nullptr);
  // Both writes bypass the store. The checks after them succeed only because the two absences
  // above were not remembered.
  db->saveDoc(makeDoc("H", "O"), {}, m.id, std::nullopt);
  db->saveBoard(makeBoard("b"), m.id, std::nullopt);
  EXPECT_NE(store->doc(m.id), nullptr);
  EXPECT_NE(store->board(m.id), nullptr);
  EXPECT_EQ(store->summaryRevision.value(), 0);
}

TEST_F(MeetingStoreTest, ReadsThatFailGiveTheirFallbacks) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  ASSERT_TRUE(store->setDocArtifacts(makeDoc("H", "O"), {}, m.id));
  // A second transcript replaces the generation the summary belongs to, so the summary is really
  // stale before the tables are hidden. A false answer afterwards is then the fallback and not the
  // truth.
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  store->setPlaybackPosition(4200, m.id);
  ASSERT_EQ(store->playbackPosition(m.id), 4200);
  ASSERT_TRUE(store->isSummaryStale(m.id));
  ASSERT_TRUE(store->activeGenerationID(m.id));

  hide("generations");
  hide("meetings");
  EXPECT_FALSE(store->isSummaryStale(m.id));
  EXPECT_EQ(store->activeGenerationID(m.id), std::nullopt);
  EXPECT_EQ(store->playbackPosition(m.id), 0);
  // This write has no table to go to and is lost without an error reaching the caller. The
  // position read at the end is therefore still 4200.
  store->setPlaybackPosition(1, m.id);
  unhide("meetings");
  unhide("generations");
  EXPECT_EQ(store->playbackPosition(m.id), 4200);
}

// Deletion ----------------------------------------------------------------------------

TEST_F(MeetingStoreTest, DeleteRemovesFolderRowsAndCacheEntries) {
  auto store = launch();
  Meeting m = makeMeeting("m", kMarch2025);
  // The path names the inner audio folder, but the deletion has to take the whole session folder
  // above it, which is what the exists() check looks at.
  m.sessionPath = (sessions() / "m" / "audio").string();
  std::filesystem::create_directories(*m.sessionPath);
  store->add(m);
  ASSERT_TRUE(store->setTranscript(makeTranscript(), m.id));
  ASSERT_TRUE(store->setDocArtifacts(makeDoc("H", "O"), {item("x")}, m.id));
  ASSERT_TRUE(store->setBoard(makeBoard("b"), m.id));
  const auto revision = store->summaryRevision.value();
  Notifications<std::vector<Meeting>> published(store->meetings);

  store->deleteMeeting(m.id);

  EXPECT_TRUE(store->meetings.value().empty());
  EXPECT_EQ(published.count(), 1u);
  EXPECT_FALSE(store->isTranscriptCached(m.id));
  EXPECT_EQ(store->summaryRevision.value(), revision + 1);
  EXPECT_FALSE(std::filesystem::exists(sessions() / "m"));
  EXPECT_TRUE(db->fetchAllMeetings().empty());
  // These reads go to the database again after the cache entries are gone. They would show any row
  // or entry that outlived the deletion.
  EXPECT_EQ(store->doc(m.id), nullptr);
  EXPECT_EQ(store->board(m.id), nullptr);
  EXPECT_TRUE(store->actionItems(m.id)->empty());

  // An id that is not listed is still deleted in the database.
  const UUID unlisted = UUID::random();
  db->insertMeeting(makeMeeting("not listed", kMarch2025, MeetingSource::zoom, unlisted));
  store->deleteMeeting(unlisted);
  EXPECT_TRUE(db->fetchAllMeetings().empty());
  // The revision rises for an unlisted id as well, since cached summary data may have existed for
  // it.
  EXPECT_EQ(store->summaryRevision.value(), revision + 2);
}

TEST_F(MeetingStoreTest, DeleteRefusedByTheDatabaseClearsMemoryAndFinishesAtTheNextLaunch) {
  auto store = launch();
  const Meeting m = makeMeeting("m", kMarch2025);
  const Meeting kept = makeMeeting("kept", kMarch2025 - kDay);
  store->add(kept);
  store->add(m);
  // Only the final DELETE is refused, so the store can still note in the database that the meeting
  // is to go.
  refuse("DELETE", "meetings");

  store->deleteMeeting(m.id);

  EXPECT_EQ(ids(store->meetings.value()), std::vector<UUID>{kept.id});
  EXPECT_EQ(db->fetchAllMeetings().size(), 2u) << "the rows stayed";
  EXPECT_TRUE(logLines().empty());
  allow("DELETE", "meetings");
  // The row was still there after the refusal, so a launch that only listed rows would bring the
  // meeting back. Launch completes the noted deletion before it lists.
  EXPECT_EQ(ids(launch()->meetings.value()), std::vector<UUID>{kept.id}) << "the recorded deletion was finished";
}

}  // namespace
}  // namespace vorn
