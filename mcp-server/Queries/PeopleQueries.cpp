#include "Queries/PeopleQueries.hpp"

#include <sqlite3.h>

#include <unordered_map>
#include <string_view>
#include <utility>

#include "Database/TranscriptRecords.hpp"
#include "Queries/QueryText.hpp"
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

namespace {

struct Heard {
  std::int64_t meetings = 0;
  std::optional<Date> lastAt;
};
using HeardMap = std::unordered_map<std::string, Heard, QueryText::StringHash, std::equal_to<>>;

// The grouped query as written: every linked speaker row joined to its meeting.
HeardMap heardByQuery(Connection& connection) {
  HeardMap map;
  connection.cachedStatement(kPeople).forEachRow({}, [&](const Row& row) {
    map[row.get<std::string>("vid")] = Heard{row.get<std::optional<std::int64_t>>("n").value_or(0),
                                             row.get<std::optional<Date>>("last_at")};
  });
  return map;
}

// The same figures from one pass over the meetings and one over the speakers, joined in
// memory: the grouped join looks up every linked speaker's meeting (a person's speakers
// sit in most meetings of a large library) and costs ten times as much. Only for the
// people asked about. None when a start date is not stored as text (a damaged library),
// whose order only SQLite's own MAX reproduces.
std::optional<HeardMap> heardByScan(Connection& connection, const std::vector<Voiceprint>& voiceprints) {
  struct Person {
    std::uint64_t index = 0;
    std::int64_t meetings = 0;
    std::string_view lastText;  // the latest start among their meetings
  };
  std::unordered_map<std::string, Person, QueryText::StringHash, std::equal_to<>> people;
  for (const auto& voiceprint : voiceprints) people.try_emplace(voiceprint.id.uuidString(), Person{people.size(), 0, {}});

  // Every meeting's id and start, one after the other in one buffer, indexed once read.
  std::string texts;
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // id at, start at; both 23+ bytes
  std::vector<std::size_t> lengths;
  Statement& scan = connection.cachedStatement("SELECT id, started_at FROM meetings");
  bool textDates = true;
  scan.forEachRow({}, [&](const Row&) {
    if (sqlite3_column_type(scan.handle(), 1) != SQLITE_TEXT) textDates = false;
    std::string_view id = QueryText::columnText(scan, 0), started = QueryText::columnText(scan, 1);
    spans.emplace_back(texts.size(), texts.size() + id.size());
    lengths.push_back(started.size());
    texts += id;
    texts += started;
  });
  if (!textDates) return std::nullopt;
  std::unordered_map<std::string_view, std::uint32_t, QueryText::StringHash, std::equal_to<>> meetings;
  std::vector<std::string_view> started;
  meetings.reserve(spans.size());
  started.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const auto [idAt, startedAt] = spans[i];
    meetings.emplace(std::string_view(texts.data() + idAt, startedAt - idAt), static_cast<std::uint32_t>(i));
    started.emplace_back(texts.data() + startedAt, lengths[i]);
  }

  std::vector<std::vector<bool>> counted(people.size());  // per person, the meetings counted
  Statement& speakers =
      connection.cachedStatement("SELECT voiceprint_id, meeting_id FROM speakers WHERE +voiceprint_id IS NOT NULL");
  speakers.forEachRow({}, [&](const Row&) {
    auto person = people.find(QueryText::columnText(speakers, 0));
    if (person == people.end()) return;
    auto meeting = meetings.find(QueryText::columnText(speakers, 1));
    if (meeting == meetings.end()) return;
    Person& p = person->second;
    std::vector<bool>& seen = counted[p.index];
    if (seen.empty()) seen.resize(started.size());
    if (seen[meeting->second]) return;
    seen[meeting->second] = true;
    ++p.meetings;
    if (p.lastText.empty() || started[meeting->second] > p.lastText) p.lastText = started[meeting->second];
  });

  HeardMap map;
  for (const auto& [id, p] : people) {
    if (p.meetings == 0) continue;
    auto lastAt = parseDatabaseDate(p.lastText);
    if (!lastAt) return std::nullopt;  // the query's decoding error tells what is wrong
    map.emplace(id, Heard{p.meetings, lastAt});
  }
  return map;
}

}  // namespace

std::vector<MCPPersonRow> mcpPeople(const AppDatabase& db, const std::vector<Voiceprint>& voiceprints) {
  if (voiceprints.empty()) return {};
  auto heard = serverRead(db, [&](Connection& connection) {
    if (auto map = heardByScan(connection, voiceprints)) return std::move(*map);
    return heardByQuery(connection);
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
