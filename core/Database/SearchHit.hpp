#pragma once
// The results of a library search: one MeetingSearchResult per meeting, holding the
// texts of that meeting that matched (best match first). Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Infra/Date.hpp"
#include "Infra/UUID.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

struct SearchHit {
  enum class Kind { transcript, summary, title };

  UUID id;  // new for every hit; its identity
  Kind kind = Kind::transcript;
  std::optional<std::int64_t> timeMs;  // from the start of the meeting's audio
  std::string text;                    // the indexed text that matched

  SearchHit(Kind kind, std::optional<std::int64_t> timeMs, std::string text)
      : id(UUID::random()), kind(kind), timeMs(timeMs), text(std::move(text)) {}

  friend bool operator==(const SearchHit&, const SearchHit&) = default;
};

struct MeetingSearchResult {
  UUID meetingID;
  std::string title;  // the meeting's display title
  MeetingSource source = MeetingSource::manual;
  Date startedAt;
  std::vector<SearchHit> hits;

  const UUID& id() const { return meetingID; }
  friend bool operator==(const MeetingSearchResult&, const MeetingSearchResult&) = default;
};

}  // namespace vorn
