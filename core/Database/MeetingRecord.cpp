/*
 * Converts a meeting between the model the app works with and its row in the database. Going in,
 * fromMeeting flattens the state into four columns and databaseColumns names the values for SQL;
 * coming out, fromRow reads the columns strictly and meeting() rebuilds the state, replacing
 * values it does not recognise by fallbacks. The kind text that stateColumns writes has to be one
 * that meeting() compares against, or the state comes back as done.
 */
#include "Database/MeetingRecord.hpp"

#include "Infra/L10n/VornCoreL10n.hpp"

namespace vorn {

MeetingRecord::StateColumns MeetingRecord::stateColumns(const MeetingState& state) {
  // Progress, stage and reason start as none, so a meeting that leaves processing or failed is
  // written with NULL there and keeps no stale details.
  StateColumns columns{std::string(state.caseName()), std::nullopt, std::nullopt, std::nullopt};
  if (auto p = state.as<MeetingState::processing>()) {
    columns.progress = p->progress;
    columns.stage = p->stage;
  } else if (auto f = state.as<MeetingState::failed>()) {
    columns.reason = f->reason;
  }
  return columns;
}

// The time is passed in because Meeting carries no update time: meeting() drops updatedAt, so a
// row converted there and back gets a new one.
MeetingRecord MeetingRecord::fromMeeting(const Meeting& m, Date now) {
  StateColumns state = stateColumns(m.state);
  return MeetingRecord{
      .id = m.id.uuidString(),
      .title = m.title,
      .source = std::string(rawValue(m.source)),
      .stateKind = state.kind,
      .stateProgress = state.progress,
      .stateStage = state.stage,
      .stateReason = state.reason,
      .startedAt = m.startedAt,
      .durationMs = m.durationMs,
      .summaryPreview = m.summaryPreview,
      .summaryTitle = m.summaryTitle,
      .titleIsCustom = m.titleIsCustom,
      .language = std::string(rawValue(m.language)),
      .sessionPath = m.sessionPath,
      .createdAt = m.createdAt,
      .updatedAt = now,
  };
}

Meeting MeetingRecord::meeting() const {
  MeetingState state;
  if (stateKind == "recording") {
    state = MeetingState::recording{};
  } else if (stateKind == "processing") {
    // A processing row with NULL details still loads, as progress 0 with an empty stage.
    state = MeetingState::processing{stateProgress.value_or(0), stateStage.value_or("")};
  } else if (stateKind == "pendingSummary") {
    state = MeetingState::pendingSummary{};
  } else if (stateKind == "failed") {
    // The fallback text is looked up on reading, in the language then in use. Passing the
    // resulting meeting to fromMeeting puts that text into state_reason.
    state = MeetingState::failed{stateReason ? *stateReason : VornCoreL10n::string("Processing failed")};
  } else {
    state = MeetingState::done{};
  }
  // With an id that does not parse, each call makes a different random one, so two conversions of
  // the same row do not compare by id.
  return Meeting{
      .id = UUID::parse(id).value_or(UUID::random()),
      .title = title,
      .source = fromRawValue<MeetingSource>(source).value_or(MeetingSource::manual),
      .state = std::move(state),
      .startedAt = startedAt,
      .createdAt = createdAt,
      .durationMs = durationMs,
      .summaryPreview = summaryPreview,
      .summaryTitle = summaryTitle,
      .titleIsCustom = titleIsCustom,
      .language = fromRawValue<TranscriptionLanguage>(language).value_or(TranscriptionLanguage::chineseMixed),
      .sessionPath = sessionPath,
  };
}

MeetingRecord MeetingRecord::fromRow(const Row& row) {
  // Positions in kColumns, counted from 0: kStartedAt is 7 and "started_at" is the eighth name. A
  // new column goes at the same place in both lists; a mismatch still compiles but reads the wrong
  // column.
  enum : std::size_t {
    kID,
    kTitle,
    kSource,
    kStateKind,
    kStateProgress,
    kStateStage,
    kStateReason,
    kStartedAt,
    kDurationMs,
    kSummaryPreview,
    kSummaryTitle,
    kTitleIsCustom,
    kLanguage,
    kSessionPath,
    kCreatedAt,
    kUpdatedAt
  };
  // Columns are picked by name, so this order need not match the table's, where summary_title and
  // title_is_custom come last but for last_played_ms.
  static constexpr std::string_view kColumns[] = {
      "id",           "title",        "source",      "state_kind",      "state_progress", "state_stage",
      "state_reason", "started_at",   "duration_ms", "summary_preview", "summary_title",  "title_is_custom",
      "language",     "session_path", "created_at",  "updated_at"};
  const Row::Columns c(row, kColumns);
  return MeetingRecord{
      .id = c.get<std::string>(kID),
      .title = c.get<std::string>(kTitle),
      .source = c.get<std::string>(kSource),
      .stateKind = c.get<std::string>(kStateKind),
      .stateProgress = c.get<std::optional<double>>(kStateProgress),
      .stateStage = c.get<std::optional<std::string>>(kStateStage),
      .stateReason = c.get<std::optional<std::string>>(kStateReason),
      .startedAt = c.get<Date>(kStartedAt),
      .durationMs = c.get<std::int64_t>(kDurationMs),
      .summaryPreview = c.get<std::optional<std::string>>(kSummaryPreview),
      .summaryTitle = c.get<std::optional<std::string>>(kSummaryTitle),
      .titleIsCustom = c.get<bool>(kTitleIsCustom),
      .language = c.get<std::string>(kLanguage),
      .sessionPath = c.get<std::optional<std::string>>(kSessionPath),
      .createdAt = c.get<Date>(kCreatedAt),
      .updatedAt = c.get<Date>(kUpdatedAt),
  };
}

// The names must match those in fromRow. An empty optional becomes NULL, and titleIsCustom is
// stored as 1 or 0.
RecordColumns MeetingRecord::databaseColumns() const {
  return {
      {"id", id},
      {"title", title},
      {"source", source},
      {"state_kind", stateKind},
      {"state_progress", stateProgress},
      {"state_stage", stateStage},
      {"state_reason", stateReason},
      {"started_at", startedAt},
      {"duration_ms", durationMs},
      {"summary_preview", summaryPreview},
      {"summary_title", summaryTitle},
      {"title_is_custom", titleIsCustom},
      {"language", language},
      {"session_path", sessionPath},
      {"created_at", createdAt},
      {"updated_at", updatedAt},
  };
}

}  // namespace vorn
