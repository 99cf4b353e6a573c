// The server beside a writing application: the application's own AppDatabase writes the
// library on a thread of its own while the server's tools read it through the read-only
// handle. Every statement the server runs waits until the writer has committed once more
// since the previous one, so reads that were separate transactions would each see another
// state of the library; an answer must still read as one moment of it.

#include <sqlite3.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Models/Board/SummaryBoard.hpp"
#include "Protocol/MCPTool.hpp"
#include "Render/Calendar.hpp"
#include "Tools/ToolFactories.hpp"
#include "support/TempFolder.hpp"

namespace vorn {
namespace {

using testing::TempFolder;

// Makes every data statement of one connection wait for the writer's next commit.
class CommitPacer {
 public:
  // Called by the writer after each commit.
  void committed() {
    {
      std::lock_guard lock(mutex_);
      ++commits_;
    }
    changed_.notify_all();
  }
  // Called when the writer stops, for good: nothing waits any more.
  void writerStopped() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // Paces the statements of `db`'s reader connection (the server reads on one thread,
  // so its pool hands out the same connection every time).
  void pace(const AppDatabase& db) {
    db.writer->read([&](Connection& c) { sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &onStatement, this); });
  }
  void unpace(const AppDatabase& db) {
    db.writer->read([](Connection& c) { sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
  }
  std::int64_t waits() const { return waits_; }

 private:
  static int onStatement(unsigned, void* context, void*, void* sql) {
    const char* text = static_cast<const char*>(sql);
    for (const char* control : {"BEGIN", "COMMIT", "ROLLBACK", "PRAGMA"})
      if (std::strncmp(text, control, std::strlen(control)) == 0) return 0;
    static_cast<CommitPacer*>(context)->awaitCommit();
    return 0;
  }
  void awaitCommit() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return commits_ > seen_ || stopped_; });
    seen_ = commits_;
    ++waits_;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t commits_ = 0, seen_ = 0, waits_ = 0;
  bool stopped_ = false;
};

// A library folder with the application's handle on it, the server's read-only context
// and a writer thread that runs `step` (which reports each commit) until stopped.
class WriterBesideServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(AppDatabase::onDisk(folder_.path()));
    // Durability is not what is tested; it would only slow the writer down.
    app_->writer->writeWithoutTransaction([](Connection& c) { c.execute("PRAGMA synchronous = OFF"); });
  }
  void TearDown() override { stopWriter(); }

  // Opens the server's side on the library written so far.
  void startServer() {
    context_.emplace(ToolContext{AppDatabase::readOnly(folder_.path()), {}, *Calendar::inZone("UTC")});
    context_->db.verifySchemaCompatibility();
    provider_ = [this]() -> const ToolContext& { return *context_; };
    pacer_.pace(context_->db);
  }
  void startWriter(std::function<void(const AppDatabase&, CommitPacer&)> step) {
    writer_ = std::thread([this, step = std::move(step)] {
      try {
        while (!stop_) step(*app_, pacer_);
      } catch (...) {
        writerError_ = std::current_exception();
      }
      pacer_.writerStopped();
    });
  }
  void stopWriter() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (context_) pacer_.unpace(context_->db);
    if (writerError_) std::rethrow_exception(std::exchange(writerError_, nullptr));
  }
  std::string call(const MCPTool& tool, const std::string& arguments) {
    try {
      return tool.run(JSONValue::parse(arguments));
    } catch (const ToolError& error) {
      return std::string("ERROR: ") + error.what();
    }
  }

  TempFolder folder_;
  std::optional<AppDatabase> app_;
  std::optional<ToolContext> context_;
  ContextProvider provider_;
  CommitPacer pacer_;

 private:
  std::thread writer_;
  std::atomic<bool> stop_{false};
  std::exception_ptr writerError_;
};

Meeting meeting(const UUID& id, const std::string& title) {
  Meeting m;
  m.id = id;
  m.title = title;
  m.source = MeetingSource::zoom;
  m.state = MeetingState::done{};
  m.createdAt = m.startedAt = Date::now();
  m.durationMs = 60'000;
  return m;
}

void writeTranscript(const AppDatabase& db, const UUID& meetingID) {
  Speaker speaker{UUID::random(), "Speaker 1", false, 0, 0, std::nullopt, std::nullopt};
  Utterance line;
  line.id = UUID::random();
  line.speakerID = speaker.id;
  line.startMs = 0;
  line.endMs = 4000;
  line.rawText = "Let's begin.";
  db.saveTranscript(Transcript{{speaker}, {line}}, meetingID);
}

// One summary save, every text of it carrying `mark`: the headline (which the meeting's
// title shows), the overview, a takeaway and the action items.
void saveSummary(const AppDatabase& db, const UUID& meetingID, const std::string& mark) {
  SummaryDoc doc;
  doc.headline = "Headline " + mark;
  doc.overview = "Overview " + mark;
  doc.takeaways = {SummaryBullet{UUID::random(), "Takeaway " + mark, {}, EvidenceRef{0, 4000}}};
  std::vector<ActionItem> items{ActionItem{UUID::random(), "First item " + mark, std::nullopt, std::nullopt,
                                           std::nullopt, false, std::nullopt},
                                ActionItem{UUID::random(), "Second item " + mark, std::nullopt, std::nullopt,
                                           std::nullopt, false, std::nullopt}};
  db.saveDoc(doc, items, meetingID, db.activeGenerationID(meetingID));
}

void saveBoard(const AppDatabase& db, const UUID& meetingID, const std::string& mark) {
  db.saveBoard(SummaryBoard::decodeJSON(R"({"blocks":[{"type":"hero","id":"00000000-0000-4000-8000-000000000001",)"
                                        R"("headline":"Board )" + mark + R"(","overview":"x","emphasis":[]}]})"),
               meetingID, db.activeGenerationID(meetingID));
}

// The distinct save markers ("mark-<n>") an answer carries.
std::set<std::string> marks(const std::string& answer) {
  static const std::regex mark("mark-[0-9]+");
  std::set<std::string> found;
  for (std::sregex_iterator it(answer.begin(), answer.end(), mark), end; it != end; ++it) found.insert(it->str());
  return found;
}

TEST_F(WriterBesideServer, AnAnswerNeverMixesTwoSummarySaves) {
  const UUID id = *UUID::parse("A1000000-0000-4000-8000-000000000001");
  app_->insertMeeting(meeting(id, "Weekly sync"));
  writeTranscript(*app_, id);
  saveSummary(*app_, id, "mark-0");
  saveBoard(*app_, id, "mark-0");
  startServer();
  // Each save as the application's summary store makes it: the document with its items,
  // then the board, two commits.
  startWriter([id, n = 0](const AppDatabase& db, CommitPacer& pacer) mutable {
    const std::string mark = "mark-" + std::to_string(++n);
    saveSummary(db, id, mark);
    pacer.committed();
    saveBoard(db, id, mark);
    pacer.committed();
  });

  const std::string shortID = id.uuidString().substr(0, 8);
  const MCPTool get = MeetingGetTool::make(provider_);
  const MCPTool exporter = MeetingExportTool::make(provider_);
  const std::string getArguments = R"({"meeting_ids":[")" + shortID + R"("],"include_board":true})";
  const std::string exportArguments = R"({"meeting_id":")" + shortID + R"("})";
  constexpr int kCalls = 60;
  int checked = 0, mixed = 0;
  std::string firstMixed;
  for (int i = 0; i < kCalls; ++i) {
    for (const auto& [tool, arguments] : {std::pair{&get, getArguments}, std::pair{&exporter, exportArguments}}) {
      std::string answer = call(*tool, arguments);
      ++checked;
      // Every answer shows a summary (the document is never absent), so it carries a mark.
      if (marks(answer).size() != 1) {
        ++mixed;
        if (firstMixed.empty()) firstMixed = answer;
      }
    }
  }
  stopWriter();
  EXPECT_GT(pacer_.waits(), checked) << "the writer committed between the server's statements";
  EXPECT_EQ(mixed, 0) << mixed << " of " << checked << " answers mix saves or carry none; the first:\n" << firstMixed;
}

TEST_F(WriterBesideServer, AnAnswerAboutADeletedMeetingNeverContradictsItself) {
  const UUID kept1 = *UUID::parse("A1000000-0000-4000-8000-000000000001");
  const UUID kept2 = *UUID::parse("B2000000-0000-4000-8000-000000000002");
  const UUID comes = *UUID::parse("C3000000-0000-4000-8000-000000000003");
  for (const UUID& id : {kept1, kept2}) {
    app_->insertMeeting(meeting(id, "Kept"));
    writeTranscript(*app_, id);
    saveSummary(*app_, id, "kept");
  }
  startServer();
  // The meeting comes (row, transcript, summary: three commits) and goes (a deletion),
  // again and again.
  startWriter([comes, there = false](const AppDatabase& db, CommitPacer& pacer) mutable {
    if (there) {
      db.deleteMeeting(comes);
      pacer.committed();
    } else {
      db.insertMeeting(meeting(comes, "Comes and goes"));
      pacer.committed();
      writeTranscript(db, comes);
      pacer.committed();
      saveSummary(db, comes, "fleeting");
      pacer.committed();
    }
    there = !there;
  });

  auto prefix = [](const UUID& id) { return id.uuidString().substr(0, 8); };
  const MCPTool get = MeetingGetTool::make(provider_);
  const std::string arguments =
      R"({"meeting_ids":[")" + prefix(kept1) + R"(",")" + prefix(comes) + R"(",")" + prefix(kept2) + R"("]})";
  static const std::regex header("^([0-9]+) meetings? \u00b7 ");
  static const std::regex section("(^|\n)# `");
  static const std::regex notFound("\n- No meeting matches ID");
  constexpr int kCalls = 100;
  int checked = 0, contradictory = 0;
  std::string firstContradictory;
  for (int i = 0; i < kCalls; ++i) {
    std::string answer = call(get, arguments);
    ++checked;
    std::smatch counted;
    const bool hasHeader = std::regex_search(answer, counted, header);
    const auto shown = std::distance(std::sregex_iterator(answer.begin(), answer.end(), section), {});
    const auto missing = std::distance(std::sregex_iterator(answer.begin(), answer.end(), notFound), {});
    // The header counts the sections shown, every asked ID is either shown or not found,
    // and a meeting whose title is its summary's headline shows that summary.
    const bool whole = hasHeader && std::stol(counted[1]) == shown && shown + missing == 3 &&
                       (answer.find("Headline fleeting") == std::string::npos ||
                        answer.find("Overview fleeting") != std::string::npos);
    if (!whole) {
      ++contradictory;
      if (firstContradictory.empty()) firstContradictory = answer;
    }
  }
  stopWriter();
  EXPECT_GT(pacer_.waits(), checked) << "the writer committed between the server's statements";
  EXPECT_EQ(contradictory, 0) << contradictory << " of " << checked
                              << " answers contradict themselves; the first:\n" << firstContradictory;
}

}  // namespace
}  // namespace vorn
