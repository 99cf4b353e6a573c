#pragma once
// Turns the per-cycle verdicts about one client into the detection events the rest of
// the system sees, debounced both ways: the client must be seen in a meeting for at least
// joinDebounce before `joined`, and out of it for at least grace before `left`; a change
// of sharing inside a reported meeting is reported by the first sample that shows it.
// Waits end when the elapsed time is greater than or equal to their duration.
//
// Over the life of one machine its events form, repeated: `joined`, then `sharingStarted`
// and `sharingStopped` strictly alternating, then `left`, preceded by `sharingStopped`
// when sharing was on. Instants come from the caller (readings of the continuous clock);
// the machine never reads a clock. A plain value, used by one owner at a time.

#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "Engines/DetectionEngine.hpp"
#include "Engines/Detection/ClientMeetingPresence.hpp"
#include "Engines/Detection/MeetingClientProfile.hpp"
#include "Platform/Clock.hpp"

namespace vorn {

class ClientDetectionStateMachine {
 public:
  struct Phase {
    // No meeting seen, or the last one reported as left.
    struct idle {
      friend bool operator==(const idle&, const idle&) = default;
    };
    // In a meeting since `since` (the run's first in-meeting sample), not yet reported.
    struct joining {
      ClockInstant since;
      friend bool operator==(const joining&, const joining&) = default;
    };
    // Reported as joined; `sharing` from a reported sharingStarted to the next sharingStopped.
    struct joined {
      bool sharing = false;
      friend bool operator==(const joined&, const joined&) = default;
    };
    // Reported, seen out of the meeting since `since`, `left` not yet reported.
    struct leaving {
      bool sharing = false;
      ClockInstant since;
      friend bool operator==(const leaving&, const leaving&) = default;
    };

    using Case = std::variant<idle, joining, joined, leaving>;
    Case value;

    template <class C>
      requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, Phase>)
    Phase(C&& c) : value(std::forward<C>(c)) {}  // NOLINT: implicit by design

    template <class C>
    bool is() const { return std::holds_alternative<C>(value); }
    template <class C>
    const C* as() const { return std::get_if<C>(&value); }

    friend bool operator==(const Phase&, const Phase&) = default;
  };

  ClientDetectionStateMachine(MeetingSource source, std::chrono::nanoseconds joinDebounce,
                              std::chrono::nanoseconds grace)
      : source_(source), joinDebounce_(joinDebounce), grace_(grace) {}
  explicit ClientDetectionStateMachine(const MeetingClientProfile& profile)
      : ClientDetectionStateMachine(profile.source, profile.joinDebounce, profile.grace) {}

  // Applies one sample taken at `now`; returns its events in delivery order (none, one or two).
  std::vector<DetectionEvent> ingest(const ClientMeetingPresence& presence, ClockInstant now);
  // Ends whatever is open without regard to time: back to idle, with the events that
  // close a reported meeting.
  std::vector<DetectionEvent> flush();

  const Phase& phase() const { return phase_; }
  MeetingSource source() const { return source_; }
  std::chrono::nanoseconds joinDebounce() const { return joinDebounce_; }
  std::chrono::nanoseconds grace() const { return grace_; }

 private:
  std::vector<DetectionEvent> closeMeeting(bool sharing);

  Phase phase_ = Phase::idle{};
  MeetingSource source_;
  std::chrono::nanoseconds joinDebounce_;
  std::chrono::nanoseconds grace_;
};

}  // namespace vorn
