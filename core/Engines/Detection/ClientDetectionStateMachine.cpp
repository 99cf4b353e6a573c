/*
 * Moves one client through the phases idle, joining, joined and leaving, and returns the events
 * each move brings. ingest() handles the unreported phases first and returns, so its second half
 * deals only with a reported meeting. An expired grace and flush() both end in closeMeeting(),
 * which keeps the closing events the same.
 */
#include "Engines/Detection/ClientDetectionStateMachine.hpp"

namespace vorn {

std::vector<DetectionEvent> ClientDetectionStateMachine::ingest(const ClientMeetingPresence& presence,
                                                                ClockInstant now) {
  const auto* meeting = presence.as<ClientMeetingPresence::inMeeting>();
  std::vector<DetectionEvent> events;

  if (phase_.is<Phase::idle>()) {
    if (!meeting) return events;
    // The same sample is applied once more to the new phase, so a zero debounce reports
    // the join at once.
    phase_ = Phase::joining{.since = now};
  }

  if (const auto* joining = phase_.as<Phase::joining>()) {
    if (!meeting) {
      // One sample outside the meeting restarts the debounce: with 5 s, in at 0 s, out at 3 s and
      // in again at 4 s, the join is reported at 9 s at the earliest.
      phase_ = Phase::idle{};
    } else if (now - joining->since >= joinDebounce_) {
      // Replaces the variant's value, so `joining` must not be used after this.
      phase_ = Phase::joined{.sharing = meeting->sharing};
      events.push_back(DetectionEvent::joined{source_});
      if (meeting->sharing) events.push_back(DetectionEvent::sharingStarted{source_});
    }
    return events;
  }

  const bool sharing = phase_.is<Phase::joined>() ? phase_.as<Phase::joined>()->sharing
                                                  : phase_.as<Phase::leaving>()->sharing;
  if (meeting) {
    // Also ends a leave in progress: a return within the grace is silent unless sharing differs
    // from before.
    phase_ = Phase::joined{.sharing = meeting->sharing};
    if (meeting->sharing != sharing) {
      if (meeting->sharing) {
        events.push_back(DetectionEvent::sharingStarted{source_});
      } else {
        events.push_back(DetectionEvent::sharingStopped{source_});
      }
    }
    return events;
  }

  // The first sample outside only starts the wait, so even a zero grace needs a second one before
  // `left`.
  if (phase_.is<Phase::joined>()) {
    phase_ = Phase::leaving{.sharing = sharing, .since = now};
  } else if (now - phase_.as<Phase::leaving>()->since >= grace_) {
    events = closeMeeting(sharing);
  }
  return events;
}

std::vector<DetectionEvent> ClientDetectionStateMachine::flush() {
  if (const auto* joined = phase_.as<Phase::joined>()) return closeMeeting(joined->sharing);
  if (const auto* leaving = phase_.as<Phase::leaving>()) return closeMeeting(leaving->sharing);
  // A join still being debounced was never reported, so it is dropped without an event.
  phase_ = Phase::idle{};
  return {};
}

std::vector<DetectionEvent> ClientDetectionStateMachine::closeMeeting(bool sharing) {
  phase_ = Phase::idle{};
  std::vector<DetectionEvent> events;
  if (sharing) events.push_back(DetectionEvent::sharingStopped{source_});
  events.push_back(DetectionEvent::left{source_});
  return events;
}

}  // namespace vorn
