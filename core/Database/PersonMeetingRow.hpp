#pragma once
// One meeting of one known person (a voiceprint): how long that person and everyone
// spoke in the meeting's active transcript. Plain value, identified by the meeting's `id`.

#include <cstdint>
#include <string>

#include "Infra/Date.hpp"
#include "Infra/UUID.hpp"

namespace vorn {

struct PersonMeetingRow {
  UUID id{};  // the meeting
  std::string title{};
  Date startedAt{};
  std::int64_t talkMs = 0;       // the person's speaking time
  std::int64_t totalTalkMs = 0;  // everyone's speaking time
  std::int64_t utteranceCount = 0;

  // The person's part of the speaking time; 0 when nobody spoke.
  double share() const {
    return totalTalkMs > 0 ? static_cast<double>(talkMs) / static_cast<double>(totalTalkMs) : 0.0;
  }

  friend bool operator==(const PersonMeetingRow&, const PersonMeetingRow&) = default;
};

}  // namespace vorn
