#include "Queries/PeopleQueries.hpp"

#include <unordered_map>

#include "Database/TranscriptRecords.hpp"
#include "Queries/ServerRead.hpp"

namespace vorn {

namespace {

std::optional<UUID> parsedID(const std::optional<std::string>& text) {
  return text ? UUID::parse(*text) : std::nullopt;
}

// The utterances are reached through the active generation's index; utterances.speaker_id
// has no index, so joining on it first would scan every utterance of the library.
constexpr const char* kSpeakers =
    "SELECT s.*, COUNT(u.id) AS n, SUM(u.end_ms - u.start_ms) AS talk_ms\n"
    "FROM generations g\n"
    "CROSS JOIN utterances u ON u.generation_id = g.id\n"
    "JOIN speakers s ON s.id = u.speaker_id\n"
    "WHERE g.meeting_id = ?1 AND g.status = 'active' AND s.meeting_id = ?1\n"
    "  AND u.echo_of IS NULL AND u.deleted_at IS NULL\n"
    "GROUP BY s.id\n"
    "ORDER BY talk_ms DESC, MIN(s.rowid)";

constexpr const char* kPeople =
    "SELECT s.voiceprint_id AS vid,\n"
    "       COUNT(DISTINCT s.meeting_id) AS n,\n"
    "       MAX(m.started_at) AS last_at\n"
    "FROM speakers s\n"
    "JOIN meetings m ON m.id = s.meeting_id\n"
    "WHERE s.voiceprint_id IS NOT NULL\n"
    "GROUP BY s.voiceprint_id";

}  // namespace

std::vector<MCPSpeakerRow> mcpSpeakers(const AppDatabase& db, const UUID& meetingID) {
  return serverRead(db, [&](Connection& connection) {
    std::vector<MCPSpeakerRow> rows;
    connection.cachedStatement(kSpeakers).forEachRow({meetingID}, [&](const Row& row) {
      SpeakerRecord record = SpeakerRecord::fromRow(row);
      Speaker speaker{UUID::parse(record.id).value_or(UUID::random()),
                      record.name,
                      record.isMe,
                      record.colorIndex,
                      record.speakerIndex,
                      parsedID(record.voiceprintId),
                      parsedID(record.candidateVoiceprintId)};
      rows.push_back(MCPSpeakerRow{std::move(speaker), row.get<std::optional<std::int64_t>>("n").value_or(0),
                                   row.get<std::optional<std::int64_t>>("talk_ms").value_or(0)});
    });
    return rows;
  });
}

std::vector<MCPPersonRow> mcpPeople(const AppDatabase& db, const std::vector<Voiceprint>& voiceprints) {
  if (voiceprints.empty()) return {};
  struct Heard {
    std::int64_t meetings = 0;
    std::optional<Date> lastAt;
  };
  auto heard = serverRead(db, [&](Connection& connection) {
    std::unordered_map<std::string, Heard> map;
    connection.cachedStatement(kPeople).forEachRow({}, [&](const Row& row) {
      map[row.get<std::string>("vid")] = Heard{row.get<std::optional<std::int64_t>>("n").value_or(0),
                                               row.get<std::optional<Date>>("last_at")};
    });
    return map;
  });
  std::vector<MCPPersonRow> rows;
  rows.reserve(voiceprints.size());
  for (const auto& voiceprint : voiceprints) {
    MCPPersonRow row{voiceprint.id, voiceprint.name, 0, std::nullopt, voiceprint.createdAt};
    if (auto it = heard.find(voiceprint.id.uuidString()); it != heard.end()) {
      row.meetingCount = it->second.meetings;
      row.lastHeardAt = it->second.lastAt;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vorn
