#include "Queries/PeopleQueries.hpp"

#include <sqlite3.h>

#include <unordered_map>
#include <string_view>
#include <utility>

#include "Database/TranscriptRecords.hpp"
#include "Queries/QueryText.hpp"
#include "Queries/TextIndex.hpp"
#include "Queries/ServerRead.hpp"

namespace vorn {

namespace {

std::optional<UUID> parsedID(const std::optional<std::string>& text) {
  return text ? UUID::parse(*text) : std::nullopt;
}

// The utterances are reached through the active generation's index; a library that no
// current application has opened has no index on utterances.speaker_id, so joining on it
// first would scan every utterance of the library.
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
    std::int64_t meetings = 0;
    std::string_view lastText;  // the latest start among their meetings
    std::vector<bool> counted;  // the meetings counted, by number
  };
  TextIndex ids;
  for (const auto& voiceprint : voiceprints) ids.add(voiceprint.id.uuidString());
  std::vector<Person> people(ids.size());

  // Every meeting's id and start, numbered in the order read.
  TextIndex meetings;
  std::vector<std::uint32_t> startEnds;  // where each start ends in `starts`
  std::string starts;
  Statement& scan = connection.cachedStatement("SELECT id, started_at FROM meetings");
  bool textDates = true;
  scan.forEachRow({}, [&](const Row&) {
    if (sqlite3_column_type(scan.handle(), 1) != SQLITE_TEXT) textDates = false;
    // Ids are unique text; any other (a damaged library) leaves the join to SQLite.
    if (sqlite3_column_type(scan.handle(), 0) != SQLITE_TEXT) textDates = false;
    if (!textDates) return;
    if (meetings.add(QueryText::columnText(scan, 0)) != startEnds.size()) textDates = false;
    starts += QueryText::columnText(scan, 1);
    startEnds.push_back(static_cast<std::uint32_t>(starts.size()));
  });
  if (!textDates) return std::nullopt;
  auto started = [&](std::uint32_t meeting) {
    const std::uint32_t from = meeting == 0 ? 0 : startEnds[meeting - 1];
    return std::string_view(starts).substr(from, startEnds[meeting] - from);
  };

  TextIndex::Finder meetingOf(meetings);  // a meeting's speakers are stored together
  Statement& speakers =
      connection.cachedStatement("SELECT voiceprint_id, meeting_id FROM speakers WHERE +voiceprint_id IS NOT NULL");
  speakers.forEachRow({}, [&](const Row&) {
    auto person = ids.find(QueryText::columnText(speakers, 0));
    if (!person) return;
    if (sqlite3_column_type(speakers.handle(), 1) != SQLITE_TEXT) return;  // equals no meeting's id
    auto meeting = meetingOf(QueryText::columnText(speakers, 1));
    if (!meeting) return;
    Person& p = people[*person];
    if (p.counted.empty()) p.counted.resize(meetings.size());
    if (p.counted[*meeting]) return;
    p.counted[*meeting] = true;
    ++p.meetings;
    if (p.lastText.empty() || started(*meeting) > p.lastText) p.lastText = started(*meeting);
  });

  HeardMap map;
  for (std::uint32_t person = 0; person < people.size(); ++person) {
    const Person& p = people[person];
    if (p.meetings == 0) continue;
    auto lastAt = parseDatabaseDate(p.lastText);
    if (!lastAt) return std::nullopt;  // the query's decoding error tells what is wrong
    map.emplace(ids.text(person), Heard{p.meetings, lastAt});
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
