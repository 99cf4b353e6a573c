/*
 * Maps the rows of three tables to records and back, and turns a stored action item into the
 * model's item. In each record fromRow and databaseColumns mirror each other, so a new column has
 * to be added to both. Reading is strict about required columns, whereas actionItem() tolerates
 * ids that do not parse.
 */
#include "Database/SummaryRecords.hpp"

namespace vorn {

// The body is taken as plain text and not parsed here, so a row with unreadable JSON still loads;
// body() decodes it on request.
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

// Each value is paired with its column name, so the order here need not follow the table or
// fromRow.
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
  // Tests presence, not value: a start of 0 with an end of 1500 gives evidence, a start without an
  // end gives none.
  if (evidenceStartMs && evidenceEndMs) evidence = EvidenceRef{*evidenceStartMs, *evidenceEndMs};
  // The replacement for an unparsable id is drawn on each call, so two calls on the same record
  // then give items with different ids. An unparsable speaker id is dropped instead, since a
  // random one would point to nobody.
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
  // The enumerators are positions in kColumns and must keep its order: kDue is 5, and kColumns[5]
  // is "due". A column inserted in only one of the two shifts those after it.
  enum : std::size_t {
    kId,
    kMeetingId,
    kSeq,
    kText,
    kAssignee,
    kDue,
    kSourceSpeakerId,
    kDone,
    kEvidenceStartMs,
    kEvidenceEndMs,
    kSourceGenerationId,
    kCreatedAt
  };
  // Static because a statement recognises a list of names by its address; a local array could
  // leave its address to another list.
  static constexpr std::string_view kColumns[] = {"id",
                                                  "meeting_id",
                                                  "seq",
                                                  "text",
                                                  "assignee",
                                                  "due",
                                                  "source_speaker_id",
                                                  "done",
                                                  "evidence_start_ms",
                                                  "evidence_end_ms",
                                                  "source_generation_id",
                                                  "created_at"};
  const Row::Columns c(row, kColumns);
  // The type asked for decides what NULL means: an optional becomes empty, a plain type makes it
  // an error. Designated initializers must follow the order of the struct's fields.
  return ActionItemRecord{
      .id = c.get<std::string>(kId),
      .meetingId = c.get<std::string>(kMeetingId),
      .seq = c.get<std::int64_t>(kSeq),
      .text = c.get<std::string>(kText),
      .assignee = c.get<std::optional<std::string>>(kAssignee),
      .due = c.get<std::optional<std::string>>(kDue),
      .sourceSpeakerId = c.get<std::optional<std::string>>(kSourceSpeakerId),
      .done = c.get<bool>(kDone),
      .evidenceStartMs = c.get<std::optional<std::int64_t>>(kEvidenceStartMs),
      .evidenceEndMs = c.get<std::optional<std::int64_t>>(kEvidenceEndMs),
      .sourceGenerationId = c.get<std::optional<std::string>>(kSourceGenerationId),
      .createdAt = c.get<Date>(kCreatedAt),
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

// A NULL path is kept as absent, so an intent without a session folder still reads.
DeletionIntentRecord DeletionIntentRecord::fromRow(const Row& row) {
  return DeletionIntentRecord{
      .id = row.get<std::string>("id"),
      .sessionPath = row.get<std::optional<std::string>>("session_path"),
      .createdAt = row.get<Date>("created_at"),
  };
}

// The id is the meeting's own, so the caller supplies it and nothing is generated here.
RecordColumns DeletionIntentRecord::databaseColumns() const {
  return {{"id", id}, {"session_path", sessionPath}, {"created_at", createdAt}};
}

}  // namespace vorn
