#pragma once
// The contract of a per-client classifier: one verdict about one client from one
// snapshot, with no memory of earlier snapshots (debouncing is the state machine's work).
// Implementations are immutable and may classify on any thread, concurrently.

#include "Engines/Detection/ClientMeetingPresence.hpp"
#include "Engines/Detection/MeetingProbeSnapshot.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

class MeetingClientAdapter {
 public:
  virtual ~MeetingClientAdapter() = default;

  // The client this classifier judges.
  virtual MeetingSource source() const = 0;
  virtual ClientMeetingPresence classify(const MeetingProbeSnapshot& snapshot) const = 0;
};

}  // namespace vorn
