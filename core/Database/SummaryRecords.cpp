#include "Database/SummaryRecords.hpp"

namespace vorn {

ArtifactRecord ArtifactRecord::fromRow(const Row& row) {
  return ArtifactRecord{
      .id = row.get<std::string>("id"),
      .meetingId = row.get<std::string>("meeting_id"),
      .kind = row.get<std::string>("kind"),
      .sourceGenerationId = row.get<std::optional<std::string>>("source_generation_id"),
      .bodyJson = row.get<std::string>("body_json"),
      .createdAt = row.get<Date>("created_at"),
  };
}

RecordColumns ArtifactRecord::databaseColumns() const {
  return {{"id", id},
          {"meeting_id", meetingId},
          {"kind", kind},
          {"source_generation_id", sourceGenerationId},
          {"body_json", bodyJson},
          {"created_at", createdAt}};
}

ActionItem ActionItemRecord::actionItem() const {
  std::optional<EvidenceRef> evidence;
  if (evidenceStartMs && evidenceEndMs) evidence = EvidenceRef{*evidenceStartMs, *evidenceEndMs};
  return ActionItem{
      .id = UUID::parse(id).value_or(UUID::random()),
      .text = text,
      .assignee = assignee,
      .due = due,
      .sourceSpeakerID = sourceSpeakerId ? UUID::parse(*sourceSpeakerId) : std::nullopt,
      .done = done,
      .evidence = evidence,
  };
}

ActionItemRecord ActionItemRecord::fromRow(const Row& row) {
  return ActionItemRecord{
      .id = row.get<std::string>("id"),
      .meetingId = row.get<std::string>("meeting_id"),
      .seq = row.get<std::int64_t>("seq"),
      .text = row.get<std::string>("text"),
      .assignee = row.get<std::optional<std::string>>("assignee"),
      .due = row.get<std::optional<std::string>>("due"),
      .sourceSpeakerId = row.get<std::optional<std::string>>("source_speaker_id"),
      .done = row.get<bool>("done"),
      .evidenceStartMs = row.get<std::optional<std::int64_t>>("evidence_start_ms"),
      .evidenceEndMs = row.get<std::optional<std::int64_t>>("evidence_end_ms"),
      .sourceGenerationId = row.get<std::optional<std::string>>("source_generation_id"),
      .createdAt = row.get<Date>("created_at"),
  };
}

RecordColumns ActionItemRecord::databaseColumns() const {
  return {{"id", id},
          {"meeting_id", meetingId},
          {"seq", seq},
          {"text", text},
          {"assignee", assignee},
          {"due", due},
          {"source_speaker_id", sourceSpeakerId},
          {"done", done},
          {"evidence_start_ms", evidenceStartMs},
          {"evidence_end_ms", evidenceEndMs},
          {"source_generation_id", sourceGenerationId},
          {"created_at", createdAt}};
}

DeletionIntentRecord DeletionIntentRecord::fromRow(const Row& row) {
  return DeletionIntentRecord{
      .id = row.get<std::string>("id"),
      .sessionPath = row.get<std::optional<std::string>>("session_path"),
      .createdAt = row.get<Date>("created_at"),
  };
}

RecordColumns DeletionIntentRecord::databaseColumns() const {
  return {{"id", id}, {"session_path", sessionPath}, {"created_at", createdAt}};
}

}  // namespace vorn
