// Whole runs as the application makes them: a library on disk, the meeting store, and a
// summary store whose settings and key live in the user's files, talking HTTP to a
// loopback model service that answers each request by what it holds.

#include <gtest/gtest.h>

#include "Platform/Fake/FakeClock.hpp"
#include "Platform/Fake/FakeProcessInfo.hpp"
#include "Platform/Linux/FileSecretStore.hpp"
#include "Platform/Linux/FileUserDefaults.hpp"
#include "stores/SummaryStoreFixture.hpp"

namespace vorn {
namespace {

using testing::RequestKind;
using Strings = std::vector<std::string>;

class SummaryStoreEndToEnd : public testing::SummaryStoreTest {
 protected:
  SummaryStoreEndToEnd() {
    // The host's wiring: its own key-store service, the user's defaults file, an HTTP
    // configuration of its choosing.
    store = SummaryStore::make(std::make_shared<FileUserDefaults>(FileUserDefaults::defaultFile(process)),
                               KeychainStore("app.vorn.summary"),
                               HTTPSessionConfiguration::ephemeralConfiguration(std::chrono::seconds(30),
                                                                                std::chrono::seconds(60)));
    store->saveProfile(ProviderProfile{.id = profileID, .name = "Loopback", .baseURL = server.url("/v1"), .model = "m"},
                       "sk-loopback");
  }

  // The summary as the library holds it, read through a new handle.
  struct Stored {
    std::optional<SummaryDoc> doc;
    std::vector<ActionItem> actionItems;
    std::optional<SummaryBoard> board;
    Strings artifacts;  // "kind|source generation"
    std::string activeGeneration;
  };
  Stored reopened(const UUID& id) {
    AppDatabase library = AppDatabase::onDisk(this->library());
    Stored stored{library.loadDoc(id), library.loadActionItems(id), library.loadBoard(id), {},
                  library.activeGenerationID(id).value_or("-")};
    stored.artifacts = library.writer->read([&](Connection& c) {
      return c.fetchAll<std::string>(
          "SELECT kind || '|' || coalesce(source_generation_id, '-') FROM artifacts WHERE meeting_id = ? ORDER BY kind",
          {id.uuidString()});
    });
    return stored;
  }
  bool isDone(const UUID& id) { return meetings->meeting(id)->state == MeetingState{MeetingState::done{}}; }
  nlohmann::json lastLogged(const std::string& event) {
    nlohmann::json found;
    for (auto& line : logLines()) {
      if (line["event"] == event) found = line;
    }
    return found;
  }

  static FakeProcessInfo userProcess(const std::filesystem::path& config) {
    FakeProcessInfo process;
    process.variables["XDG_CONFIG_HOME"] = config.string();
    return process;
  }

  FakeProcessInfo process = userProcess(temp / "config");
  FileSecretStore keyFile{FileSecretStore::defaultFile(process)};
  ScopedSecretStore scopedKeyFile{keyFile};
};

TEST_F(SummaryStoreEndToEnd, ShortAndLongMeetings) {
  struct Row {
    std::string name;
    Transcript transcript;
    bool multiChunk;
    std::size_t requests;
    std::size_t actionItems;
  };
  const std::vector<Row> rows{
      {"short", testing::makeTranscript(), false, 2, 1},
      {"five chunks", testing::longTranscript(5), true, 7, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const UUID id = addMeeting(row.transcript);
    const std::size_t before = server.requestCount();
    generate(id);

    EXPECT_TRUE(isDone(id));
    EXPECT_EQ(server.requestCount() - before, row.requests);
    for (std::size_t k = before; k < server.requestCount(); ++k) {
      EXPECT_EQ(server.requests()[k].header("Authorization"), "Bearer sk-loopback");
    }
    const Stored stored = reopened(id);
    ASSERT_TRUE(stored.doc);
    EXPECT_EQ(stored.actionItems.size(), row.actionItems);
    ASSERT_TRUE(stored.board);
    EXPECT_EQ(stored.board->allTexts().front(), "Friday Launch");
    EXPECT_EQ(stored.artifacts, (Strings{"board|" + stored.activeGeneration, "doc|" + stored.activeGeneration}));
    const auto start = lastLogged("generate.start");
    EXPECT_EQ(start["provider"], "openai-chat");
    EXPECT_EQ(start["multiChunk"], row.multiChunk);
    EXPECT_EQ(start["utterances"], row.transcript.utterances.size());
    const auto done = lastLogged("generate.done");
    EXPECT_EQ(done["board"], true);
    EXPECT_EQ(done["actionItems"], row.actionItems);
    EXPECT_EQ(done["meeting"], id.shortID());
    EXPECT_TRUE(store->groundingReports.value().contains(id));
    EXPECT_TRUE(store->lastErrors.value().empty());
    EXPECT_TRUE(store->boardErrors.value().empty());
  }
}

// A board request the service keeps failing is retried on the clock, then reported.
TEST_F(SummaryStoreEndToEnd, ABoardThatKeepsFailing) {
  FakeClock clock;
  ScopedClock scopedClock(clock);
  script([&] { boardReply = testing::ScriptedReply::json(500, R"({"error":{"message":"overloaded"}})"); });
  const UUID id = addMeeting(testing::makeTranscript());
  bool ended = false;
  DetachedTask<> run = store->generate(id, meetings, [&] { ended = true; });
  // The client's pauses before its two retries, 0.5 s and 2 s.
  for (const auto pause : {std::chrono::milliseconds(500), std::chrono::milliseconds(2000)}) {
    ASSERT_TRUE(clock.waitForSleepers(1));
    clock.advance(pause);
  }
  for (int round = 0; round < 10000 && !ended; ++round) {
    ASSERT_TRUE(Parking::waitUntilIdle());
    SerialExecutor::main().drain();
  }
  ASSERT_TRUE(ended);

  EXPECT_EQ(requestsOf(RequestKind::board), 3u) << "two retries";
  EXPECT_TRUE(isDone(id));
  EXPECT_FALSE(store->boardErrors.value().at(id).empty());
  EXPECT_FALSE(reopened(id).board);
  EXPECT_EQ(lastLogged("generate.done")["board"], false);
  EXPECT_EQ(lastLogged("generate.done")["seconds"], 2.5) << "the waits, on the clock in force";
  EXPECT_TRUE(lastLogged("generate.board.failed").is_object());
}

// After a re-transcription a long meeting's summary belongs to the old transcript: a board
// rebuild refuses without asking the service, and the old board stays.
TEST_F(SummaryStoreEndToEnd, AStaleLongMeetingKeepsItsBoard) {
  const UUID id = addMeeting(testing::longTranscript(5));
  generate(id);
  ASSERT_TRUE(reopened(id).board);
  EXPECT_TRUE(meetings->setTranscript(testing::longTranscript(5), id));
  const std::size_t before = server.requestCount();

  regenerateBoard(id);

  EXPECT_EQ(store->boardErrors.value().at(id), "The transcript changed — regenerate the summary instead");
  EXPECT_EQ(server.requestCount(), before);
  const Stored stored = reopened(id);
  ASSERT_TRUE(stored.board);
  EXPECT_NE(stored.artifacts.front(), "board|" + stored.activeGeneration);
}

// A library that will not take the summary: the run fails, and says so, instead of marking
// the meeting done over an empty library.
TEST_F(SummaryStoreEndToEnd, ALibraryThatRefusesTheSummary) {
  const UUID id = addMeeting(testing::makeTranscript());
  refuse("INSERT", "artifacts");
  generate(id);

  EXPECT_EQ(meetings->meeting(id)->state, MeetingState{MeetingState::pendingSummary{}});
  EXPECT_EQ(store->lastErrors.value().at(id), "The summary could not be saved");
  EXPECT_EQ(store->boardErrors.value().at(id), "The board could not be saved");
  EXPECT_FALSE(store->groundingReports.value().contains(id));
  EXPECT_EQ(summaryEvents(), (Strings{"generate.start", "generate.failed"}));
  EXPECT_TRUE(lastLogged("doc.saveFailed").is_object());
  EXPECT_TRUE(reopened(id).artifacts.empty());
}

}  // namespace
}  // namespace vorn
