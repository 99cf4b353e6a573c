/*
 * Collects every meeting and its four companion records into one in-memory value, then encodes
 * that value to a JSON string in a single step. decode runs the opposite way and touches no
 * database. The encode and decode halves for each type share their key strings only by convention,
 * so a renamed key has to change in both. The date format is likewise set twice, in
 * encodingOptions and in decode, and the two must stay equal.
 */
#include "Database/BackupExporter.hpp"

namespace vorn {

JsonEncodingOptions BackupExporter::encodingOptions() {
  return JsonEncodingOptions{.dates = JsonDateEncoding::iso8601, .sortedKeys = true, .escapeSlashes = true};
}

std::string BackupExporter::exportFrom(const AppDatabase& database, Date now) {
  const std::vector<Meeting> meetings = database.fetchAllMeetings();
  VornBackup backup;
  backup.exportedAt = now;
  backup.meetings.reserve(meetings.size());
  // The order of fetchAllMeetings carries through to the document's array. With no meetings the
  // loop is skipped and the result is still a full document with an empty list.
  for (const Meeting& meeting : meetings) {
    MeetingBackup record;
    record.transcript = database.loadTranscript(meeting.id);
    record.doc = database.loadDoc(meeting.id);
    record.board = database.loadBoard(meeting.id);
    record.actionItems = database.loadActionItems(meeting.id);
    record.meeting = meeting;
    backup.meetings.push_back(std::move(record));
  }
  return encodeJSON(backup, encodingOptions());
}

BackupExporter::VornBackup BackupExporter::decode(std::string_view bytes) {
  return decodeJSON<VornBackup>(bytes, JsonDecodingOptions{.dates = JsonDateDecoding::iso8601});
}

void JsonCoding<BackupExporter::MeetingBackup>::encode(JsonWriter& out, const BackupExporter::MeetingBackup& m) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("meeting", m.meeting);
    o.field("transcript", m.transcript);
    o.field("doc", m.doc);
    o.field("board", m.board);
    o.field("actionItems", m.actionItems);
  });
}

BackupExporter::MeetingBackup JsonCoding<BackupExporter::MeetingBackup>::decode(const JsonReader& in) {
  const auto o = in.object();
  // actionItems must be present even when the list is empty, while the transcript, doc and board
  // of a meeting may be missing.
  return BackupExporter::MeetingBackup{.meeting = o.required<Meeting>("meeting"),
                                       .transcript = o.optional<Transcript>("transcript"),
                                       .doc = o.optional<SummaryDoc>("doc"),
                                       .board = o.optional<SummaryBoard>("board"),
                                       .actionItems = o.required<std::vector<ActionItem>>("actionItems")};
}

void JsonCoding<BackupExporter::VornBackup>::encode(JsonWriter& out, const BackupExporter::VornBackup& b) {
  out.writeObject([&](JsonObjectWriter& o) {
    o.field("format", b.format);
    o.field("version", b.version);
    o.field("exportedAt", b.exportedAt);
    o.field("meetings", b.meetings);
  });
}

BackupExporter::VornBackup JsonCoding<BackupExporter::VornBackup>::decode(const JsonReader& in) {
  const auto o = in.object();
  // The format and version found in the document replace the struct's defaults, so a caller can
  // tell a version 1 document from a version 2 one after decoding.
  return BackupExporter::VornBackup{.format = o.required<std::string>("format"),
                                    .version = o.required<std::int64_t>("version"),
                                    .exportedAt = o.required<Date>("exportedAt"),
                                    .meetings = o.required<std::vector<BackupExporter::MeetingBackup>>("meetings")};
}

}  // namespace vorn
