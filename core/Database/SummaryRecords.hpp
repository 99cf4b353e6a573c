#pragma once
// The rows of a meeting's summary products: artifacts (the summary document or board as
// JSON), action items, and the deletion intents of meetings being deleted. Stored forms
// as in every record: upper-case UUID texts, UTC date texts, 1/0, NULL for absent.

#include <optional>
#include <string>

#include "Database/Connection.hpp"
#include "Infra/JSON/JSONDecodingError.hpp"
#include "Infra/JSON/JsonCoding.hpp"
#include "Models/SummaryDoc.hpp"

namespace vorn {

struct ArtifactRecord {
  static constexpr const char* databaseTableName = "artifacts";

  enum class Kind { doc, board };
  static std::string_view rawValue(Kind kind) { return kind == Kind::doc ? "doc" : "board"; }

  std::string id;
  std::string meetingId;
  std::string kind;  // rawValue(Kind)
  std::optional<std::string> sourceGenerationId;
  std::string bodyJson;
  Date createdAt;

  // The stored value (a SummaryDoc or a SummaryBoard) decoded from `bodyJson`; none when
  // the body is not valid UTF-8 JSON of that type. Never throws: an unreadable body is
  // simply no document or no board.
  template <class T>
  std::optional<T> body() const {
    try {
      return decodeJSON<T>(bodyJson);
    } catch (const JSONDecodingError&) {
      return std::nullopt;
    }
  }

  static ArtifactRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const ArtifactRecord&, const ArtifactRecord&) = default;
};

struct ActionItemRecord {
  static constexpr const char* databaseTableName = "action_items";

  std::string id;
  std::string meetingId;
  std::int64_t seq = 0;
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> due;
  std::optional<std::string> sourceSpeakerId;
  bool done = false;
  std::optional<std::int64_t> evidenceStartMs;
  std::optional<std::int64_t> evidenceEndMs;
  std::optional<std::string> sourceGenerationId;
  Date createdAt;

  // The item of the row. Never fails: an id that is no UUID gives a new random one, an
  // unparsable speaker id none, and evidence needs both columns.
  ActionItem actionItem() const;

  static ActionItemRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const ActionItemRecord&, const ActionItemRecord&) = default;
};

struct DeletionIntentRecord {
  static constexpr const char* databaseTableName = "deletion_intents";

  std::string id;  // the meeting's id
  std::optional<std::string> sessionPath;
  Date createdAt;

  static DeletionIntentRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;
  friend bool operator==(const DeletionIntentRecord&, const DeletionIntentRecord&) = default;
};

}  // namespace vorn
