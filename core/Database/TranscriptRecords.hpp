#pragma once
// The rows of a meeting's transcripts: speakers, generations (transcript versions),
// utterances and the user's content revisions. Ids are upper-case UUID texts, dates the
// stored UTC text, absent values NULL. Each is inserted whole with Connection::insert and
// read by column name with fromRow (RowDecodingError on a missing, NULL or mistyped
// required column).

#include <optional>
#include <string>

#include "Database/Connection.hpp"

namespace vorn {

struct SpeakerRecord {
  static constexpr const char* databaseTableName = "speakers";

  std::string id;
  std::string meetingId;
  std::string name;
  bool isMe = false;
  std::int64_t colorIndex = 0;
  std::optional<std::int64_t> speakerIndex;
  std::optional<std::string> voiceprintId;
  std::optional<std::string> candidateVoiceprintId;

  static SpeakerRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const SpeakerRecord&, const SpeakerRecord&) = default;
};

struct GenerationRecord {
  static constexpr const char* databaseTableName = "generations";

  std::string id;
  std::string meetingId;
  std::optional<std::string> runId;
  std::string status;  // "staging", "active" or "archived"
  Date createdAt;

  static GenerationRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const GenerationRecord&, const GenerationRecord&) = default;
};

struct UtteranceRecord {
  static constexpr const char* databaseTableName = "utterances";

  std::string id;
  std::string generationId;
  std::int64_t seq = 0;
  std::string speakerId;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string rawText;
  double asrConfidence = 1.0;
  std::optional<std::string> lang;
  std::optional<double> langConfidence;
  bool provisional = false;
  std::optional<std::string> echoOf;
  std::optional<Date> deletedAt;
  std::optional<Blob> words;  // a StoredWordList's JSON bytes

  static UtteranceRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const UtteranceRecord&, const UtteranceRecord&) = default;
};

struct ContentRevisionRecord {
  static constexpr const char* databaseTableName = "content_revisions";

  std::string id;
  std::string utteranceId;
  std::string generationId;
  std::string displayText;
  std::string origin;  // "user"
  std::optional<std::int64_t> lexiconEntryId;
  Date createdAt;

  static ContentRevisionRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const ContentRevisionRecord&, const ContentRevisionRecord&) = default;
};

}  // namespace vorn
