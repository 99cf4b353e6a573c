// Generation runs and board rebuilds of the summary store, against a loopback model
// service and a real library: what each road does with each outcome of the document and
// the board, the runs that cannot start, and the progress of a long meeting.

#include <gtest/gtest.h>

#include "Engines/Board/BoardPrompt.hpp"
#include "Engines/Lexicon/LexiconPrompt.hpp"
#include "stores/SummaryStoreFixture.hpp"

namespace vorn {
namespace {

using testing::RequestKind;
using Strings = std::vector<std::string>;
using Stage = SummaryEngine::Stage;

// Adds to the shared fixture a record of when a meeting enters and leaves the in-flight sets, and
// lookups that turn an absent entry into "-" so that table rows can compare plain strings.
class SummaryStoreRuns : public testing::SummaryStoreTest {
 protected:
  // Records every change of the two in-flight sets as "M+", "M-", "B+", "B-".
  void traceInFlight(const UUID& id) {
    // `last` lives in the observer and remembers whether the meeting was in the set. A change that
    // concerns another meeting leaves it as it was and adds nothing to the trace. The id and name
    // are captured by value because the observer outlives this call.
    auto watch = [&](Observable<std::set<UUID>>& set, std::string name) {
      return set.observe([this, id, name, last = false](const std::set<UUID>& now) mutable {
        if (now.contains(id) != last) trace.push_back(name + (now.contains(id) ? "+" : "-"));
        last = now.contains(id);
      });
    };
    // Held in a member so that the observers last through the run; a new meeting needs them
    // cleared first, as each is tied to one id.
    subscriptions.push_back(watch(store->generatingMeetingIDs, "M"));
    subscriptions.push_back(watch(store->generatingBoardIDs, "B"));
  }
  // The meeting must be listed: the result of the lookup is dereferenced unchecked.
  bool isDone(const UUID& id) { return meetings->meeting(id)->state == MeetingState{MeetingState::done{}}; }
  std::string entry(const std::map<UUID, std::string>& map, const UUID& id) {
    auto found = map.find(id);
    return found == map.end() ? "-" : found->second;
  }

  Strings trace;
  // Declared after `trace`, so it is destroyed first, before the strings its observers append to.
  std::vector<Subscription> subscriptions;
};

// `fails` is a 400 from the model service, so nothing reaches the library; `refused` gets a good
// reply and fails at the insert.
enum class Outcome { ok, fails, refused };

// Each road with each outcome of the document and the board. "refused" is a model reply
// the library will not store (a trigger aborts the insert).
TEST_F(SummaryStoreRuns, EachRoadAndOutcome) {
  struct Row {
    std::string name;
    bool longMeeting;
    Outcome document;
    Outcome board;
    bool done;
    std::string lastError;
    std::string boardError;
    Strings events;
    Strings stored;  // artifact kinds in the library afterwards
    std::size_t boardRequests;
  };
  const Strings done{"generate.start", "generate.done"};
  // Whether the meeting is done follows the document alone; a lost board costs just the board. A
  // short meeting asks for its board even when the document fails, as it needs only the
  // transcript. A long one builds it from the finished summary, so a document that fails or is not
  // saved means 0 board requests. A failed save adds no event of its own: the run ends in
  // "generate.failed" for the document and in a plain "generate.done" for the board.
  const std::vector<Row> rows{
      {"short: both succeed", false, Outcome::ok, Outcome::ok, true, "-", "-", done, {"board", "doc"}, 1},
      {"short: board fails", false, Outcome::ok, Outcome::fails, true, "-", "bad board",
       {"generate.start", "generate.board.failed", "generate.done"}, {"doc"}, 1},
      {"short: document fails", false, Outcome::fails, Outcome::ok, false, "bad doc", "-",
       {"generate.start", "generate.doc.failed", "generate.failed"}, {"board"}, 1},
      {"short: both fail", false, Outcome::fails, Outcome::fails, false, "bad doc", "bad board",
       {"generate.start", "generate.doc.failed", "generate.board.failed", "generate.failed"}, {}, 1},
      {"short: document not saved", false, Outcome::refused, Outcome::ok, false, "The summary could not be saved", "-",
       {"generate.start", "generate.failed"}, {"board"}, 1},
      {"short: board not saved", false, Outcome::ok, Outcome::refused, true, "-", "The board could not be saved", done,
       {"doc"}, 1},
      {"long: both succeed", true, Outcome::ok, Outcome::ok, true, "-", "-", done, {"board", "doc"}, 1},
      {"long: board fails", true, Outcome::ok, Outcome::fails, true, "-", "bad board",
       {"generate.start", "generate.board.failed", "generate.done"}, {"doc"}, 1},
      {"long: document fails", true, Outcome::fails, Outcome::ok, false, "bad doc", "-",
       {"generate.start", "generate.doc.failed", "generate.failed"}, {}, 0},
      {"long: document not saved", true, Outcome::refused, Outcome::ok, false, "The summary could not be saved", "-",
       {"generate.start", "generate.failed"}, {}, 0},
      {"long: board not saved", true, Outcome::ok, Outcome::refused, true, "-", "The board could not be saved", done,
       {"doc"}, 1},
  };
  // One store, server, library and log serve the whole table, so the rows use new meetings and
  // compare counts as differences.
  addProfile();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const UUID id = addMeeting(row.longMeeting ? testing::longTranscript(5) : testing::makeTranscript());
    // Every reply is set again for each row, which also undoes the row before. A long meeting
    // sends chunk and merge requests instead of a document request, so its failing document has to
    // be scripted through `chunkFailure`.
    script([&] {
      documentReply = row.document == Outcome::fails ? testing::badRequest("bad doc")
                                                     : testing::replyWithText(testing::kDocumentReply);
      chunkFailure = row.document == Outcome::fails ? std::optional(testing::badRequest("bad doc")) : std::nullopt;
      boardReply = row.board == Outcome::fails ? testing::badRequest("bad board")
                                               : testing::replyWithText(testing::kBoardReply);
    });
    // The condition limits the trigger to documents, so in the same row the board of a short
    // meeting can still be stored.
    if (row.document == Outcome::refused) refuse("INSERT", "artifacts", "NEW.kind = 'doc'");
    if (row.board == Outcome::refused) refuse("INSERT", "artifacts", "NEW.kind = 'board'");
    const std::size_t boardsBefore = requestsOf(RequestKind::board);
    const std::size_t linesBefore = logLines().size();
    trace.clear();
    // The old observers hold the previous row's id; they go before new ones are attached for this
    // meeting.
    subscriptions.clear();
    traceInFlight(id);

    generate(id);

    EXPECT_EQ(isDone(id), row.done);
    EXPECT_EQ(entry(store->lastErrors.value(), id), row.lastError);
    EXPECT_EQ(entry(store->boardErrors.value(), id), row.boardError);
    Strings events;
    nlohmann::json doneLine;
    const auto lines = logLines();
    // The log grows over the rows, so reading starts at the line count taken before the run, and
    // lines of other categories are passed over.
    for (std::size_t k = linesBefore; k < lines.size(); ++k) {
      if (lines[k]["category"] != "summary") continue;
      events.push_back(lines[k]["event"]);
      if (lines[k]["event"] == "generate.done") doneLine = lines[k];
    }
    EXPECT_EQ(events, row.events);
    Strings stored;
    // Cuts the generation off: "doc|<generation>" becomes "doc". The query sorts by kind, which is
    // why the rows list "board" before "doc".
    for (const auto& artifact : storedArtifacts(id)) stored.push_back(artifact.substr(0, artifact.find('|')));
    EXPECT_EQ(stored, row.stored);
    EXPECT_EQ(requestsOf(RequestKind::board) - boardsBefore, row.boardRequests);
    // The document leaves the in-flight sets before the board does, and nothing stays.
    EXPECT_EQ(trace, (Strings{"M+", "B+", "M-", "B-"}));
    EXPECT_FALSE(store->phases.value().contains(id));
    // A report is made whenever the document was saved, with or without a board. The id is new in
    // each row, so an earlier row cannot supply it.
    EXPECT_EQ(store->groundingReports.value().contains(id), row.done);
    if (row.done) {
      // False both when the board request failed and when the library refused the board, although
      // only the first logs "generate.board.failed".
      EXPECT_EQ(doneLine["board"], row.board == Outcome::ok);
      EXPECT_EQ(doneLine["meeting"], id.shortID());
    }

    // The triggers live in the shared library, so they are lifted before the next row inserts its
    // own artifacts.
    if (row.document == Outcome::refused) allow("INSERT", "artifacts");
    if (row.board == Outcome::refused) allow("INSERT", "artifacts");
  }
}

// A failed document keeps the library's earlier summary and the earlier grounding report.
TEST_F(SummaryStoreRuns, AFailedDocumentKeepsTheEarlierSummary) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  generate(id);
  // A copy, taken before the second run can touch the map.
  const auto report = store->groundingReports.value().at(id);
  const auto earlierDoc = db->loadDoc(id);
  ASSERT_TRUE(earlierDoc);
  // The first run left the meeting done; putting it back to pending lets the last check show that
  // the failed run did not finish it.
  meetings->updateState(id, MeetingState{MeetingState::pendingSummary{}});
  script([&] { documentReply = testing::badRequest("bad doc"); });
  generate(id);
  // Read through a second database object opened on the same library, so the comparison is with
  // what is stored there and not with what the first one may hold.
  EXPECT_EQ(AppDatabase::onDisk(library()).loadDoc(id), earlierDoc);
  EXPECT_EQ(store->groundingReports.value().at(id), report);
  EXPECT_EQ(meetings->meeting(id)->state, MeetingState{MeetingState::pendingSummary{}});
}

// A transcript with no live line: both generations fail before any request.
TEST_F(SummaryStoreRuns, NothingTranscribed) {
  addProfile();
  Transcript transcript = testing::makeTranscript();
  // The lines stay in the transcript and are merely marked deleted. A deletion time of zero is
  // still a set time, so it counts.
  for (auto& utterance : transcript.utterances) utterance.deletedAt = Date{0};
  const UUID id = addMeeting(transcript);
  generate(id);
  EXPECT_EQ(store->lastErrors.value().at(id), "Nothing transcribed yet");
  EXPECT_EQ(store->boardErrors.value().at(id), "Nothing transcribed yet");
  // Unlike the runs that cannot start, this one does: it logs its start, and the document and the
  // board then fail separately with the same text.
  EXPECT_EQ(summaryEvents(),
            (Strings{"generate.start", "generate.doc.failed", "generate.board.failed", "generate.failed"}));
  EXPECT_EQ(server.requestCount(), 0u);
}

// A successful run: the start and end events with their figures, the report against the
// saved document and board.
TEST_F(SummaryStoreRuns, ReportsARun) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  generate(id);
  const auto start = logged("generate.start");
  EXPECT_EQ(start["provider"], "openai-chat");
  EXPECT_EQ(start["multiChunk"], false);
  EXPECT_EQ(start["utterances"], 3);
  const auto end = logged("generate.done");
  // The scripted document holds one action item.
  EXPECT_EQ(end["actionItems"], 1);
  EXPECT_EQ(end["board"], true);
  const double seconds = end["seconds"].get<double>();
  // Scaling by 1000, rounding and dividing gives the same double back if the figure has at most
  // three decimals: 1.234 survives, while 1.2345 would not.
  EXPECT_EQ(std::round(seconds * 1000) / 1000, seconds) << "three decimals";
  // Numbers 2024 (missing), Latin terms Li, Friday Launch (missing), assignee Sam.
  const auto& report = store->groundingReports.value().at(id);
  // The total spans both artifacts: 2024 stands in the document's overview and Friday Launch in
  // the board's headline, and neither is found in the transcript.
  EXPECT_EQ(report.total, 4);
  EXPECT_EQ(report.misses, (std::vector<SummaryGrounding::Entity>{{SummaryGrounding::Entity::Kind::number, "2024"},
                                                                  {SummaryGrounding::Entity::Kind::latinTerm,
                                                                   "Friday Launch"}}));
}

TEST_F(SummaryStoreRuns, RunsThatCannotStart) {
  struct Row {
    std::string name;
    // A function, because the set-up has to run after the loop has made a new store; it returns
    // the id the run is asked for.
    std::function<UUID()> setUp;
    std::string text;
    Strings events;
  };
  const Strings unavailable{"engine.unavailable"};
  const std::vector<Row> rows{
      {"unknown meeting", [&] { addProfile(); return UUID::random(); }, "Meeting or transcript not found", {}},
      {"no transcript",
       [&] {
         addProfile();
         const Meeting m = testing::makeMeeting("m", 5);
         meetings->add(m);
         return m.id;
       },
       "Meeting or transcript not found", {}},
      {"no profile", [&] { return addMeeting(testing::makeTranscript()); }, "No AI provider configured yet", unavailable},
      {"key deleted",
       [&] {
         addProfile();
         // The profile stays listed while its secret is gone, so the run gets past the provider
         // check and stops at the key.
         secrets.remove("vorn.test", profileID.uuidString());
         return addMeeting(testing::makeTranscript());
       },
       "API key missing — save it again in Settings", unavailable},
      {"key not text",
       [&] {
         addProfile();
         // 0xc3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the stored key is
         // no text.
         secrets.put("vorn.test", profileID.uuidString(), "\xc3\x28");
         return addMeeting(testing::makeTranscript());
       },
       "Keychain refused access to the API key (-26275) — save it again in Settings", unavailable},
      {"keychain failure",
       [&] {
         addProfile();
         // Set after `addProfile`, so the key is saved first and it is the run's read that fails.
         secrets.failCopy = -25308;
         return addMeeting(testing::makeTranscript());
       },
       "Keychain refused access to the API key (-25308) — save it again in Settings", unavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool board : {false, true}) {
      // New, empty defaults for each call: a profile saved by an earlier row would otherwise turn
      // "no profile" into a run that starts.
      store = SummaryStore::make(std::make_shared<FakeUserDefaults>(), KeychainStore("vorn.test"));
      // Must come before `setUp`, both to undo the previous failure and to leave standing the one
      // that the keychain row sets.
      secrets.failCopy = 0;
      const UUID id = row.setUp();
      const UUID other = UUID::random();
      // An older board error shows which map a call writes: a refused run leaves it alone, a
      // refused rebuild replaces it.
      store->boardErrors.update([&](auto& map) { map[id] = "earlier"; });
      store->lastErrors.update([&](auto& map) { map[other] = "other"; });
      const std::size_t linesBefore = logLines().size();
      bool ended = false;
      DetachedTask<> handle = board ? store->regenerateBoard(id, meetings, [&] { ended = true; })
                                    : store->generate(id, meetings, [&] { ended = true; });
      // Checked without draining the executor, so the completion was called inside the call
      // itself.
      EXPECT_TRUE(ended) << "the completion is called at once";
      EXPECT_TRUE(handle.isEmpty());
      // A rebuild has its own text for an unknown meeting or an absent transcript; the provider
      // and key errors read the same on both roads.
      const std::string expected =
          board && row.text == "Meeting or transcript not found" ? "Generate the summary first" : row.text;
      EXPECT_EQ(entry((board ? store->boardErrors : store->lastErrors).value(), id), expected) << board;
      if (!board) {
        EXPECT_EQ(entry(store->boardErrors.value(), id), "earlier") << "untouched";
      }
      EXPECT_EQ(entry(store->lastErrors.value(), other), "other");
      Strings events;
      const auto lines = logLines();
      for (std::size_t k = linesBefore; k < lines.size(); ++k) {
        if (lines[k]["category"] == "summary") events.push_back(lines[k]["event"]);
      }
      // A refused rebuild logs nothing. A refused run logs "engine.unavailable" when the provider
      // or key is at fault, and nothing when the meeting or transcript is.
      EXPECT_EQ(events, board ? Strings{} : row.events);
      EXPECT_TRUE(store->generatingMeetingIDs.value().empty());
      EXPECT_TRUE(store->generatingBoardIDs.value().empty());
    }
  }
  // Six rows with two calls each, and none of the twelve reached the service.
  EXPECT_EQ(server.requestCount(), 0u);
}

// A second call while a run or a rebuild of the meeting is under way returns at once.
TEST_F(SummaryStoreRuns, OneRunPerMeeting) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  const UUID other = addMeeting(testing::makeTranscript());
  // Both replies wait at the server for the gate, which keeps the runs in flight while the further
  // calls are made.
  script([&] {
    documentReply.gate = "hold";
    boardReply.gate = "hold";
  });
  bool firstEnded = false, secondEnded = false, rebuildEnded = false, otherEnded = false;
  DetachedTask<> first = store->generate(id, meetings, [&] { firstEnded = true; });
  // True as soon as `generate` returns, before the main executor has run; the refusals below
  // depend on that.
  EXPECT_TRUE(store->isGenerating(id));
  // A refused call gives an empty handle but still calls its completion, so a caller waiting for
  // the end is not left hanging.
  EXPECT_TRUE(store->generate(id, meetings, [&] { secondEnded = true; }).isEmpty());
  EXPECT_TRUE(store->regenerateBoard(id, meetings, [&] { rebuildEnded = true; }).isEmpty());
  EXPECT_TRUE(secondEnded && rebuildEnded && !firstEnded);
  DetachedTask<> another = store->generate(other, meetings, [&] { otherEnded = true; });
  EXPECT_FALSE(another.isEmpty()) << "another meeting runs beside it";
  first = {};  // dropping the handle leaves the run going
  // Two runs with a document and a board request each make four. Waiting for them shows that both
  // runs are under way before the gate opens.
  ASSERT_TRUE(server.waitForRequests(4));
  server.open("hold");
  // The loop of `runToEnd`, written out because the gate has to be opened between start and wait.
  // Draining the main executor may start new background work, so the two steps alternate; the
  // bound turns a run that never ends into a failed test.
  for (int round = 0; round < 10000 && !(firstEnded && otherEnded); ++round) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    SerialExecutor::main().drain();
  }
  EXPECT_TRUE(firstEnded && otherEnded);
  Strings starts;
  for (auto& event : summaryEvents()) {
    if (event == "generate.start") starts.push_back(event);
  }
  EXPECT_EQ(starts.size(), 2u) << "one per meeting";
  // One document request per meeting confirms that the refused call sent nothing.
  EXPECT_EQ(requestsOf(RequestKind::document), 2u);
}

// Cancelling a run fails its requests in flight, the board's too; the run reports that
// like any other failure and ends.
TEST_F(SummaryStoreRuns, ACancelledRunEndsAsAFailure) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  script([&] {
    documentReply.gate = "hold";
    boardReply.gate = "hold";
  });
  bool ended = false;
  DetachedTask<> run = store->generate(id, meetings, [&] { ended = true; });
  // Both requests have to be at the server before the cancel, or it would not meet them in flight.
  // The gate is never opened, so the run can end only through the cancel.
  ASSERT_TRUE(server.waitForRequests(2));
  run.cancel();
  for (int round = 0; round < 10000 && !ended; ++round) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    SerialExecutor::main().drain();
  }
  ASSERT_TRUE(ended);
  // Still waiting for its summary, so the meeting can be run again.
  EXPECT_EQ(meetings->meeting(id)->state, MeetingState{MeetingState::pendingSummary{}});
  EXPECT_FALSE(entry(store->lastErrors.value(), id).empty());
  EXPECT_FALSE(entry(store->boardErrors.value(), id).empty());
  EXPECT_EQ(summaryEvents(),
            (Strings{"generate.start", "generate.doc.failed", "generate.board.failed", "generate.failed"}));
  EXPECT_TRUE(storedArtifacts(id).empty());
}

// A rebuild holds the meeting's board id, so a run cannot start beside it either.
TEST_F(SummaryStoreRuns, NoRunBesideARebuild) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  script([&] { boardReply.gate = "hold"; });
  bool rebuilt = false, ran = false;
  DetachedTask<> rebuild = store->regenerateBoard(id, meetings, [&] { rebuilt = true; });
  // The id is taken before the call returns, which is what turns away the run started next.
  EXPECT_TRUE(store->isGeneratingBoard(id));
  EXPECT_TRUE(store->generate(id, meetings, [&] { ran = true; }).isEmpty());
  EXPECT_TRUE(ran);
  // One request, the rebuild's board: a rebuild asks for no document.
  ASSERT_TRUE(server.waitForRequests(1));
  server.open("hold");
  for (int round = 0; round < 10000 && !rebuilt; ++round) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    SerialExecutor::main().drain();
  }
  EXPECT_TRUE(rebuilt);
  // Counted after the rebuild has ended, so a run that had started after all would have shown
  // itself here.
  EXPECT_EQ(requestsOf(RequestKind::document), 0u);
  EXPECT_TRUE(summaryEvents().empty()) << "a rebuild logs nothing";
}

TEST_F(SummaryStoreRuns, OutputLanguageAndGlossary) {
  struct Row {
    std::string setting;
    TranscriptionLanguage meeting;
    std::string expected;
  };
  // Under "ui", with the fixture's en_US locale, the meeting decides: mixed Chinese gives "zh",
  // the other two give "en". An explicit "zh" or "en" wins over the meeting's language.
  const std::vector<Row> rows{
      {"ui", TranscriptionLanguage::english, "en"},
      {"ui", TranscriptionLanguage::european, "en"},
      {"ui", TranscriptionLanguage::chineseMixed, "zh"},
      {"zh", TranscriptionLanguage::english, "zh"},
      {"en", TranscriptionLanguage::chineseMixed, "en"},
  };
  addProfile();
  std::vector<UUID> asked;
  const std::vector<LexiconTerm> terms{{"Vorn", {"born"}}};
  // Records its calls: the document and board prompts both carry the glossary, yet the terms are
  // fetched once for the run.
  store->lexiconTermsProvider = [&](const UUID& id) {
    asked.push_back(id);
    return terms;
  };
  for (const Row& row : rows) {
    store->setOutputLanguage(row.setting);
    const UUID id = addMeeting(testing::makeTranscript(), row.meeting);
    const std::size_t before = server.requestCount();
    asked.clear();
    generate(id);
    EXPECT_EQ(asked, std::vector<UUID>{id}) << "called once";
    // The document and board requests of a short meeting go out side by side, so their order is
    // not fixed; the kind of each request picks the prompt it is compared with.
    for (std::size_t k = before; k < server.requestCount(); ++k) {
      const auto request = server.requests()[k];
      const std::string expected =
          testing::kindOf(request) == RequestKind::board
              ? BoardPrompt::system(row.expected, BoardPrompt::Input::transcript) + LexiconPrompt::block(terms, row.expected)
              : SummaryEngine::docSystemPrompt(row.expected) + LexiconPrompt::block(terms, row.expected);
      EXPECT_EQ(testing::bodyMember(request, "instructions"), expected) << row.setting << " " << row.expected;
    }
  }
}

// Progress never moves back, and reducing stays until the entry is removed.
TEST_F(SummaryStoreRuns, PhasesOnlyMoveForward) {
  // No such meeting exists; the rule works on the progress map alone.
  const UUID id = UUID::random();
  // Pairs of the stage reported and the stage then shown. After 3 of 5 a late 2 of 5 still shows
  // 3, and once reducing is shown even 5 of 5 does not bring mapping back.
  const std::vector<std::pair<Stage, Stage>> steps{
      {Stage::mapping{1, 5}, Stage::mapping{1, 5}}, {Stage::mapping{3, 5}, Stage::mapping{3, 5}},
      {Stage::mapping{2, 5}, Stage::mapping{3, 5}}, {Stage::reducing{}, Stage::reducing{}},
      {Stage::mapping{5, 5}, Stage::reducing{}},
  };
  for (const auto& [reported, shown] : steps) {
    SummaryStoreTesting::advancePhase(*store, id, reported);
    EXPECT_EQ(store->phases.value().at(id), shown);
  }
  // Removing the entry is what resets the rule: mapping is accepted again, although reducing was
  // shown last.
  store->phases.update([&](auto& map) { map.erase(id); });
  SummaryStoreTesting::advancePhase(*store, id, Stage::mapping{3, 5});
  // Only a lower count is held back. The count is 3 both times, so the new total of 7 replaces 5.
  SummaryStoreTesting::advancePhase(*store, id, Stage::mapping{3, 7});
  EXPECT_EQ(store->phases.value().at(id), Stage(Stage::mapping{3, 7})) << "an equal count replaces";
}

// A long run shows its progress, and no stage outlives the document.
TEST_F(SummaryStoreRuns, ALongRunShowsItsProgress) {
  addProfile();
  const UUID id = addMeeting(testing::longTranscript(5));
  std::vector<Stage> seen;
  std::size_t removals = 0;
  bool savedWhileShown = false;
  auto watch = store->phases.observe([&](const auto& map) {
    if (auto found = map.find(id); found != map.end()) {
      seen.push_back(found->second);
      // Looks into the library at each stage shown. One hit would mean that a saved summary was
      // visible while its progress was still on display.
      savedWhileShown |= db->loadDoc(id).has_value();
    } else {
      ++removals;
    }
  });
  generate(id);
  // Stops the test here, as `back` and `front` of an empty vector are undefined.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), Stage(Stage::reducing{}));
  // Five lines make five chunks, and the first stage is shown with none of them finished.
  EXPECT_EQ(seen.front(), Stage(Stage::mapping{0, 5}));
  EXPECT_FALSE(savedWhileShown);
  EXPECT_FALSE(store->phases.value().contains(id));
  EXPECT_EQ(logged("generate.start")["multiChunk"], true);
}

TEST_F(SummaryStoreRuns, BoardRebuilds) {
  addProfile();
  const UUID shortMeeting = addMeeting(testing::makeTranscript());
  const UUID longMeeting = addMeeting(testing::longTranscript(5));

  // Without a summary: a short meeting gets its board, a long one is refused unasked.
  regenerateBoard(shortMeeting);
  EXPECT_EQ(storedArtifacts(shortMeeting), Strings{"board|" + activeGeneration(shortMeeting)});
  // There is no document to check yet, so the board alone gives no report.
  EXPECT_FALSE(store->groundingReports.value().contains(shortMeeting));
  EXPECT_FALSE(store->boardErrors.value().contains(shortMeeting));
  const std::size_t requests = server.requestCount();
  // A long meeting's board is made from its summary, so without one it is refused before anything
  // is sent.
  regenerateBoard(longMeeting);
  EXPECT_EQ(entry(store->boardErrors.value(), longMeeting), "Generate the summary first");
  EXPECT_EQ(server.requestCount(), requests);

  // With one: the board is replaced and the report made with it.
  generate(shortMeeting);
  // Scripted after the run, so that the stored board still says Friday Launch and the rebuild has
  // something to replace. The empty overview leaves the headline as the board's one text.
  script([&] {
    boardReply = testing::replyWithText(
        R"({"blocks": [{"type": "hero", "headline": "New Board", "overview": "", "emphasis": []}]})");
  });
  regenerateBoard(shortMeeting);
  EXPECT_EQ(db->loadBoard(shortMeeting)->allTexts(), Strings{"New Board"});
  const auto& report = store->groundingReports.value().at(shortMeeting);
  // The board's entries follow the document's, so the new headline is the last miss, after 2024.
  EXPECT_EQ(report.misses.back(), (SummaryGrounding::Entity{SummaryGrounding::Entity::Kind::latinTerm, "New Board"}));
  EXPECT_EQ(store->lastErrors.value().size(), 0u);

  // A failed request keeps the stored board, and the report is made with it.
  script([&] { boardReply = testing::badRequest("bad board"); });
  // Erased so that finding a report afterwards proves that the failed rebuild made one, using the
  // board still stored.
  store->groundingReports.update([&](auto& map) { map.erase(shortMeeting); });
  regenerateBoard(shortMeeting);
  EXPECT_EQ(entry(store->boardErrors.value(), shortMeeting), "bad board");
  EXPECT_EQ(db->loadBoard(shortMeeting)->allTexts(), Strings{"New Board"});
  EXPECT_EQ(store->groundingReports.value().at(shortMeeting).misses.back().text, "New Board");

  // A board the library refuses is a failed board; the rebuild logs nothing.
  script([&] { boardReply = testing::replyWithText(testing::kBoardReply); });
  // No condition this time, so any insert into the table is aborted; the request itself succeeds.
  refuse("INSERT", "artifacts");
  regenerateBoard(shortMeeting);
  allow("INSERT", "artifacts");
  EXPECT_EQ(entry(store->boardErrors.value(), shortMeeting), "The board could not be saved");
  // A second database object on the same library finds the old board: the refused insert did not
  // cost the stored one.
  EXPECT_EQ(AppDatabase::onDisk(library()).loadBoard(shortMeeting)->allTexts(), Strings{"New Board"});
  EXPECT_EQ(summaryEvents(), (Strings{"generate.start", "generate.done"})) << "the run's alone";

  // A long meeting's board comes from its summary's digest.
  generate(longMeeting);
  // Taken after the run, which has already asked for one board itself.
  const std::size_t digests = requestsOf(RequestKind::board);
  regenerateBoard(longMeeting);
  EXPECT_EQ(requestsOf(RequestKind::board), digests + 1);
  // The exact prompt for digest input. No glossary follows it, as this test sets no terms
  // provider.
  EXPECT_EQ(testing::bodyMember(server.requests().back(), "instructions"),
            BoardPrompt::system("en", BoardPrompt::Input::digest));
  EXPECT_FALSE(store->boardErrors.value().contains(longMeeting));
  EXPECT_TRUE(store->generatingBoardIDs.value().empty());
}

// The board is saved against the generation active when the rebuild started, also when the
// transcript changes while it is being made.
TEST_F(SummaryStoreRuns, ARebuildKeepsItsGeneration) {
  addProfile();
  const UUID id = addMeeting(testing::makeTranscript());
  // Read before the rebuild starts, as the transcript change below makes another generation
  // active.
  const std::string generation = activeGeneration(id);
  script([&] { boardReply.gate = "hold"; });
  bool ended = false;
  DetachedTask<> rebuild = store->regenerateBoard(id, meetings, [&] { ended = true; });
  // Once the request has arrived the rebuild is surely under way, so the transcript changes in the
  // middle of it and not before.
  ASSERT_TRUE(server.waitForRequests(1));
  Transcript again = testing::makeTranscript();
  // One line fewer makes the transcript differ from the saved one.
  again.utterances.pop_back();
  EXPECT_TRUE(meetings->setTranscript(again, id));
  server.open("hold");
  for (int round = 0; round < 10000 && !ended; ++round) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    SerialExecutor::main().drain();
  }
  // The board is filed under the old generation although a new one is active by now. Stored under
  // the new one, it would pass for a board of a transcript it was not made from.
  EXPECT_EQ(storedArtifacts(id), Strings{"board|" + generation});
  EXPECT_NE(activeGeneration(id), generation);
}

}  // namespace
}  // namespace vorn
