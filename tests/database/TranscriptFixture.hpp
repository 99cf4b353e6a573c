#pragma once
// Builders of transcripts for the save/load and edit tests, and readers of the rows a save
// leaves behind.

#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "LibraryFixture.hpp"

namespace vorn::fixture {

inline Speaker speaker(std::string name, bool isMe = false, std::int64_t color = 0,
                       std::optional<std::int64_t> index = std::nullopt) {
  return Speaker{UUID::random(), std::move(name), isMe, color, index, std::nullopt, std::nullopt};
}

inline Utterance line(const Speaker& s, std::int64_t startMs, std::int64_t endMs, std::string text) {
  Utterance u;
  u.id = UUID::random();
  u.speakerID = s.id;
  u.startMs = startMs;
  u.endMs = endMs;
  u.rawText = std::move(text);
  u.asrConfidence = 0.9;
  u.lang = "en";
  return u;
}

// A library with one meeting; returns its id.
inline UUID addMeeting(const AppDatabase& db, const std::string& title = "Weekly", long long createdMs = 1'000'000) {
  Meeting m = meeting(title, createdMs);
  db.insertMeeting(m);
  return m.id;
}

// The meeting's generations as "status" in insertion order.
inline std::vector<std::string> generationStatuses(const AppDatabase& db, const UUID& meetingID) {
  return db.writer->read([&](Connection& c) {
    return c.fetchAll<std::string>("SELECT status FROM generations WHERE meeting_id = ? ORDER BY rowid", {meetingID});
  });
}

inline std::int64_t count(const AppDatabase& db, const std::string& sql, const StatementArguments& args = {}) {
  return db.writer->read([&](Connection& c) { return *c.fetchOne<std::int64_t>(sql, args); });
}

// The transcript search rows of a meeting as "text@time", in rowid order.
inline std::vector<std::string> transcriptRows(const AppDatabase& db, const UUID& meetingID) {
  std::vector<std::string> rows;
  for (const auto& row : db.writer->read([&](Connection& c) { return searchRows(c, meetingID); })) {
    if (row.rfind("transcript|", 0) != 0) continue;
    auto text = row.substr(11, row.find('|', 11) - 11);
    rows.push_back(text + "@" + row.substr(row.rfind('|') + 1));
  }
  return rows;
}

}  // namespace vorn::fixture
