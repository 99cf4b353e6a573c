#pragma once
// A meeting store over a real library on disk in a temporary folder, with the means to
// make the database misbehave: triggers that refuse a write to one table, a table renamed
// away so that reads of it fail, and counters of the writes a table received. The log
// file goes to the same folder, so a test can read the events the store wrote.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Infra/Logging/VornLog.hpp"
#include "Stores/MeetingStore.hpp"
#include "database/LibraryFixture.hpp"
#include "support/Files.hpp"
#include "support/TempFolder.hpp"

namespace vorn::testing {

inline Meeting makeMeeting(std::string title, long long createdMs, MeetingSource source = MeetingSource::zoom,
                           std::optional<UUID> id = std::nullopt) {
  Meeting meeting = fixture::meeting(std::move(title), createdMs, id);
  meeting.source = source;
  return meeting;
}

// Two speakers and three lines, with timed words.
inline Transcript makeTranscript() {
  const UUID li = UUID::random(), sam = UUID::random();
  auto line = [](const UUID& speaker, std::int64_t startMs, std::string text) {
    return Utterance{.id = UUID::random(),
                     .speakerID = speaker,
                     .startMs = startMs,
                     .endMs = startMs + 4000,
                     .rawText = text,
                     .asrConfidence = 0.9,
                     .lang = "en",
                     .words = {Word{UUID::random(), std::move(text), startMs, startMs + 4000, 0.9}}};
  };
  return Transcript{
      .speakers = {Speaker{.id = li, .name = "Li", .colorIndex = 0, .voiceprintID = UUID::random()},
                   Speaker{.id = sam, .name = "Sam", .colorIndex = 1, .candidateVoiceprintID = UUID::random()}},
      .utterances = {line(li, 0, "we ship the budget friday"), line(sam, 5000, "the budget needs a review"),
                     line(li, 10000, "agreed")}};
}

// The transcript with every word id cleared: a load gives words new ids each time.
inline Transcript withoutWordIDs(Transcript transcript) {
  for (auto& u : transcript.utterances) {
    for (auto& w : u.words) w.id = UUID{};
  }
  return transcript;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : savedLog_(VornLog::configuration()) {
    VornLog::configure(LogConfiguration{LogHost::tests, true, false, temp / "logs", 1 << 20});
  }
  ~StoreTest() override { VornLog::configure(savedLog_); }

  std::filesystem::path library() const { return temp / "library"; }
  std::filesystem::path sessions() const { return library() / "sessions"; }

  // A fresh handle on the library and a store made on it, as at a launch.
  std::shared_ptr<MeetingStore> launch() {
    db = std::make_unique<AppDatabase>(AppDatabase::onDisk(library()));
    return MeetingStore::make(*db, sessions());
  }

  void sql(const std::string& statement) {
    db->writer->writeWithoutTransaction([&](Connection& c) { c.execute(statement); });
  }
  // Makes every `operation` ("INSERT", "UPDATE", "DELETE") on `table` fail, optionally
  // only for rows matching `when` (over NEW or OLD).
  void refuse(const std::string& operation, const std::string& table, const std::string& when = "") {
    sql("CREATE TRIGGER refuse_" + operation + "_" + table + " BEFORE " + operation + " ON " + table +
        (when.empty() ? "" : " WHEN " + when) + " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  }
  void allow(const std::string& operation, const std::string& table) {
    sql("DROP TRIGGER refuse_" + operation + "_" + table);
  }
  // Renames the table away, so that every statement reading it fails, and back.
  void hide(const std::string& table) { sql("ALTER TABLE " + table + " RENAME TO hidden_" + table); }
  void unhide(const std::string& table) { sql("ALTER TABLE hidden_" + table + " RENAME TO " + table); }
  // Counts the UPDATEs that reach `table` from now on.
  void countUpdates(const std::string& table) {
    sql("CREATE TABLE IF NOT EXISTS test_updates (n INTEGER)");
    sql("CREATE TRIGGER count_updates_" + table + " AFTER UPDATE ON " + table +
        " BEGIN INSERT INTO test_updates VALUES (1); END");
  }
  std::int64_t updates() {
    return db->writer->read([](Connection& c) { return *c.fetchOne<std::int64_t>("SELECT count(*) FROM test_updates"); });
  }

  // The lines of the log file, parsed; empty when there is no file.
  std::vector<nlohmann::json> logLines() const {
    std::vector<nlohmann::json> lines;
    const auto file = temp / "logs" / "vorn.jsonl";
    if (!std::filesystem::exists(file)) return lines;
    const std::string content = readFile(file);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      lines.push_back(nlohmann::json::parse(content.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }
  // The logged line of `event`; null when there is none.
  nlohmann::json logged(const std::string& event) const {
    for (auto& line : logLines()) {
      if (line["event"] == event) return line;
    }
    return nullptr;
  }

  TempFolder temp;
  std::unique_ptr<AppDatabase> db;

 private:
  LogConfiguration savedLog_;
};

// Counts the notifications of one published field while it lives.
template <class T>
struct Notifications {
  explicit Notifications(Observable<T>& observable)
      : subscription(observable.observe([this](const T& value) { seen.push_back(value); })) {}
  std::size_t count() const { return seen.size(); }
  std::vector<T> seen;
  Subscription subscription;
};

}  // namespace vorn::testing
