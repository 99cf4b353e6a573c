// Per-person statistics for the application's people view: in how many meetings each
// voiceprint was heard, and one voiceprint's latest meetings with its share of the talk.

#include "Database/AppDatabase.hpp"

namespace vorn {

// Derives both statistics with grouped queries over the speaker rows, storing nothing. The count
// takes every meeting with a speaker row linked to the voiceprint, once even if several speakers
// there share it. The list also needs lines that count, so it can hold fewer meetings than the
// count says. Rows whose id cannot be parsed are skipped.
std::map<UUID, std::int64_t> AppDatabase::voiceprintMeetingCounts() const {
  return writer->read([](Connection& db) {
    std::map<UUID, std::int64_t> counts;
    db.cachedStatement(
          "SELECT voiceprint_id AS vid, COUNT(DISTINCT meeting_id) AS n\n"
          "FROM speakers\n"
          "WHERE voiceprint_id IS NOT NULL\n"
          "GROUP BY voiceprint_id")
        .forEachRow({}, [&](const Row& row) {
          if (auto id = UUID::parse(row.get<std::string>("vid"))) counts[*id] = row.get<std::int64_t>("n");
        });
    return counts;
  });
}

// Lists the latest meetings first. The subquery picks the meetings while the join still takes in
// all their speakers; filtering the join by voiceprint would make the total equal the person's own
// time.
std::vector<PersonMeetingRow> AppDatabase::voiceprintMeetings(const UUID& voiceprintID, std::int64_t limit) const {
  return writer->read([&](Connection& db) {
    std::vector<PersonMeetingRow> rows;
    // Only what was really said counts: the active generation, without echoes and lines
    // the user deleted.
    db.cachedStatement(
          "SELECT m.id AS mid, m.title AS title, m.started_at AS started_at,\n"
          "       SUM(CASE WHEN s.voiceprint_id = :vid THEN u.end_ms - u.start_ms ELSE 0 END) AS person_ms,\n"
          "       SUM(CASE WHEN s.voiceprint_id = :vid THEN 1 ELSE 0 END) AS person_n,\n"
          "       SUM(u.end_ms - u.start_ms) AS total_ms\n"
          "FROM meetings m\n"
          "JOIN speakers s ON s.meeting_id = m.id\n"
          "JOIN utterances u ON u.speaker_id = s.id\n"
          "JOIN generations g ON g.id = u.generation_id\n"
          "WHERE g.status = 'active' AND u.echo_of IS NULL AND u.deleted_at IS NULL\n"
          "  AND m.id IN (SELECT meeting_id FROM speakers WHERE voiceprint_id = :vid)\n"
          "GROUP BY m.id\n"
          "ORDER BY m.started_at DESC\n"
          "LIMIT :limit")
        .forEachRow({voiceprintID, limit}, [&](const Row& row) {
          auto id = UUID::parse(row.get<std::string>("mid"));
          if (!id) return;
          // With two lines of 4000 and 6000 ms by the person and one of 10000 ms by someone else,
          // the row has 10000 of 20000 ms and 2 utterances. If all of the person's lines are
          // deleted but others remain, the meeting is listed with 0.
          rows.push_back(PersonMeetingRow{.id = *id,
                                          .title = row.get<std::string>("title"),
                                          .startedAt = row.get<Date>("started_at"),
                                          .talkMs = row.get<std::optional<std::int64_t>>("person_ms").value_or(0),
                                          .totalTalkMs = row.get<std::optional<std::int64_t>>("total_ms").value_or(0),
                                          .utteranceCount = row.get<std::optional<std::int64_t>>("person_n").value_or(0)});
        });
    return rows;
  });
}

}  // namespace vorn
