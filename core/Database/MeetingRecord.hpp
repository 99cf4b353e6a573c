#pragma once
// The row of a meeting in `meetings`, field for column. `last_played_ms` has no field:
// an insert leaves it at 0 and reading ignores it.

#include <optional>
#include <string>

#include "Database/Connection.hpp"
#include "Models/Meeting.hpp"

namespace vorn {

struct MeetingRecord {
  static constexpr const char* databaseTableName = "meetings";

  std::string id;
  std::string title;
  std::string source;
  std::string stateKind;
  std::optional<double> stateProgress;
  std::optional<std::string> stateStage;
  std::optional<std::string> stateReason;
  Date startedAt;
  std::int64_t durationMs = 0;
  std::optional<std::string> summaryPreview;
  std::optional<std::string> summaryTitle;
  bool titleIsCustom = false;
  std::string language;
  std::optional<std::string> sessionPath;
  Date createdAt;
  Date updatedAt;  // when the row was inserted or last updated

  // The four state columns of a state, in column order.
  struct StateColumns {
    std::string kind;
    std::optional<double> progress;
    std::optional<std::string> stage;
    std::optional<std::string> reason;
    friend bool operator==(const StateColumns&, const StateColumns&) = default;
  };
  static StateColumns stateColumns(const MeetingState& state);

  // The meeting's row, updated at `now`; createdAt stays the meeting's own.
  static MeetingRecord fromMeeting(const Meeting& meeting, Date now);
  // The meeting of the row. Never fails: an id that is no UUID gives a new random one, an
  // unknown source `manual`, an unknown language `chineseMixed`, an unknown state kind
  // `done`, and a failed state without a reason the localized "Processing failed".
  Meeting meeting() const;

  // Throws RowDecodingError when a required column is missing, NULL or mistyped.
  static MeetingRecord fromRow(const Row& row);
  RecordColumns databaseColumns() const;

  friend bool operator==(const MeetingRecord&, const MeetingRecord&) = default;
};

}  // namespace vorn
