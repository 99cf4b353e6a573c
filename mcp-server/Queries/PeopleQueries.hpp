#pragma once
// The server's reads of who spoke: the speakers of one meeting with the size of their
// part, and the people known by voice with how often and how recently they were heard.
// Each is one read transaction; never writes; database and row decoding errors are
// thrown unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Database/AppDatabase.hpp"
#include "Models/Transcript.hpp"
#include "Models/Voiceprint.hpp"

namespace vorn {

struct MCPSpeakerRow {
  // Ids that do not parse give a random id; voiceprint links that do not parse are absent.
  Speaker speaker;
  std::int64_t utteranceCount = 0;  // content utterances in the active generation
  std::int64_t talkMs = 0;          // the sum of their lengths
  friend bool operator==(const MCPSpeakerRow&, const MCPSpeakerRow&) = default;
};

struct MCPPersonRow {
  UUID id;  // the voiceprint's
  std::string name;
  std::int64_t meetingCount = 0;      // meetings with a speaker row linked to the voiceprint
  std::optional<Date> lastHeardAt;    // the latest started_at of those meetings
  Date knownSince;                    // the voiceprint's createdAt
  friend bool operator==(const MCPPersonRow&, const MCPPersonRow&) = default;
};

// The speakers of the meeting with at least one content utterance in its active
// generation, most talk time first (ties: stored order). Empty without an active
// generation or for an unknown meeting.
std::vector<MCPSpeakerRow> mcpSpeakers(const AppDatabase& db, const UUID& meetingID);
// One row per voiceprint, in the order given; no read for an empty list.
std::vector<MCPPersonRow> mcpPeople(const AppDatabase& db, const std::vector<Voiceprint>& voiceprints);

}  // namespace vorn
