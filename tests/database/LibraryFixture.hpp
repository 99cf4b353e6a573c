/*
 * Builds values and rows for tests and turns stored search rows into strings that can be compared.
 * The plain builders touch no database; those that take a Connection write through it, so the
 * caller decides on the transaction. The ids returned by insertTranscript are what insertRevision
 * takes, so a transcript comes before its revisions. Ids are random unless given, while dates are
 * fixed numbers of milliseconds from 1970. Reading search rows also checks them with gtest
 * expectations, so it belongs inside a running test.
 */
#pragma once
// Builders of small libraries for the tests: meetings through AppDatabase, transcript,
// summary and action-item rows through the row records.

#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Database/StoredWordList.hpp"
#include "Database/SummaryRecords.hpp"
#include "Database/TranscriptRecords.hpp"

namespace vorn::fixture {

inline Date at(long long msSince1970) { return Date::fromMillisecondsSince1970(msSince1970); }

// The start lies 60,000 ms before `createdMs`, in step with the duration: a meeting created at
// 100,000 starts at 40,000. Without an id each call makes a new random one.
inline Meeting meeting(std::string title, long long createdMs, std::optional<UUID> id = std::nullopt) {
  return Meeting{.id = id.value_or(UUID::random()),
                 .title = std::move(title),
                 .source = MeetingSource::zoom,
                 .state = MeetingState::done{},
                 .startedAt = at(createdMs - 60'000),
                 .createdAt = at(createdMs),
                 .durationMs = 60'000,
                 .summaryPreview = std::nullopt,
                 .summaryTitle = std::nullopt,
                 .titleIsCustom = false,
                 .language = TranscriptionLanguage::english,
                 .sessionPath = std::nullopt};
}

struct Line {
  std::string text;
  std::int64_t startMs = 0;
  std::vector<Word> words = {};
  bool echo = false;
  bool deleted = false;
};

// Words for a text of blank-separated words, each 1000 ms long from `startMs`.
inline std::vector<Word> wordsOf(const std::string& text, std::int64_t startMs) {
  // "a  b" from 0 gives "a" at 0 to 1000 and "b" at 1000 to 2000: the empty piece between the two
  // blanks makes no word and takes no time.
  std::vector<Word> words;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) {
      words.push_back(Word{UUID::random(), text.substr(pos, end - pos), startMs, startMs + 1000, 0.9});
      startMs += 1000;
    }
    pos = end + 1;
  }
  return words;
}

// Inserts one speaker and an active generation holding `lines`; returns the utterance ids.
inline std::vector<std::string> insertTranscript(Connection& c, const UUID& meetingID, const std::vector<Line>& lines,
                                                 const std::string& status = "active") {
  std::string meeting = meetingID.uuidString();
  std::string speaker = UUID::random().uuidString();
  std::string generation = UUID::random().uuidString();
  // The speaker and the generation go in first, as each utterance refers to both by id.
  c.insert(SpeakerRecord{speaker, meeting, "Li", false, 1, 0, std::nullopt, std::nullopt});
  c.insert(GenerationRecord{generation, meeting, std::nullopt, status, at(0)});
  std::vector<std::string> ids;
  // `seq` is the index, so the lines keep their given order even where all of them start at the
  // default 0.
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    std::string id = UUID::random().uuidString();
    c.insert(UtteranceRecord{.id = id,
                             .generationId = generation,
                             .seq = static_cast<std::int64_t>(i),
                             .speakerId = speaker,
                             .startMs = line.startMs,
                             .endMs = line.startMs + 5000,
                             .rawText = line.text,
                             .asrConfidence = 0.9,
                             .lang = "en",
                             .langConfidence = std::nullopt,
                             .provisional = false,
                             .echoOf = line.echo && !ids.empty() ? std::optional(ids.front()) : std::nullopt,
                             .deletedAt = line.deleted ? std::optional(at(1)) : std::nullopt,
                             .words = StoredWordList::columnValue(line.words)});
    // Added after the insert, so an echo can only point to an earlier line: the second line's to
    // ids[0], while the flag on the first line finds no id and has no effect.
    ids.push_back(id);
  }
  return ids;
}

inline void insertRevision(Connection& c, const std::string& utteranceID, const std::string& text, long long createdMs) {
  // The revision must name the generation of its utterance, so it is read from that row; the
  // utterance has to be inserted before.
  auto generation = c.fetchOne<std::string>("SELECT generation_id FROM utterances WHERE id = ?", {utteranceID});
  c.insert(ContentRevisionRecord{UUID::random().uuidString(), utteranceID, *generation, text, "user", std::nullopt,
                                 at(createdMs)});
}

// Evidence has an end only if it has a start: 2000 gives 2000 to 3000, and nullopt leaves both
// empty. The caller still has to insert the record.
inline ActionItemRecord actionItem(const UUID& meetingID, std::int64_t seq, std::string text,
                                   std::optional<std::string> assignee, std::optional<std::int64_t> evidenceStart) {
  return ActionItemRecord{.id = UUID::random().uuidString(),
                          .meetingId = meetingID.uuidString(),
                          .seq = seq,
                          .text = std::move(text),
                          .assignee = std::move(assignee),
                          .due = std::nullopt,
                          .sourceSpeakerId = std::nullopt,
                          .done = false,
                          .evidenceStartMs = evidenceStart,
                          .evidenceEndMs = evidenceStart ? std::optional<std::int64_t>(*evidenceStart + 1000) : std::nullopt,
                          .sourceGenerationId = std::nullopt,
                          .createdAt = at(0)};
}

inline ArtifactRecord artifact(const UUID& meetingID, ArtifactRecord::Kind kind, std::string body) {
  return ArtifactRecord{UUID::random().uuidString(), meetingID.uuidString(), std::string(ArtifactRecord::rawValue(kind)),
                        std::nullopt, std::move(body), at(0)};
}

// The search rows of a meeting as "kind|text|ref|time" in rowid order.
inline std::vector<std::string> searchRows(Connection& c, const UUID& meetingID) {
  std::vector<std::string> rows;
  // The join pairs each index row with its reference row; an index row without one drops out of
  // the result.
  c.cachedStatement(
       "SELECT i.kind, i.text, i.ref_id, i.time_ms, r.kind, r.ref_id FROM search_index i "
       "JOIN search_ref r ON r.fts_rowid = i.rowid WHERE i.meeting_id = ? ORDER BY i.rowid")
      .forEachRow({meetingID}, [&](const Row& r) {
        // Both tables store the kind and the ref, and they must agree; a mismatch fails the
        // running test without stopping the read.
        EXPECT_EQ(r.at<std::string>(0), r.at<std::string>(4));
        EXPECT_EQ(r.at<std::string>(2), r.at<std::string>(5));
        auto time = r.at<std::optional<std::int64_t>>(3);
        rows.push_back(r.at<std::string>(0) + "|" + r.at<std::string>(1) + "|" + r.at<std::string>(2) + "|" +
                       (time ? std::to_string(*time) : "-"));
      });
  return rows;
}

}  // namespace vorn::fixture
