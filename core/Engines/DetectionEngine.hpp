#pragma once
// The contract of meeting detection, and the events it reports. See CaptureEngine.hpp for
// how the engine contracts map to threads, tasks and streams.

#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "Infra/Concurrency/AsyncStream.hpp"
#include "Models/MeetingSource.hpp"

namespace vorn {

// What meeting detection reports: a meeting started or ended in a client, or screen
// sharing started or stopped there.
struct DetectionEvent {
  struct joined {
    MeetingSource source;
    friend bool operator==(const joined&, const joined&) = default;
  };
  struct left {
    MeetingSource source;
    friend bool operator==(const left&, const left&) = default;
  };
  struct sharingStarted {
    MeetingSource source;
    friend bool operator==(const sharingStarted&, const sharingStarted&) = default;
  };
  struct sharingStopped {
    MeetingSource source;
    friend bool operator==(const sharingStopped&, const sharingStopped&) = default;
  };

  using Case = std::variant<joined, left, sharingStarted, sharingStopped>;
  Case value;

  // From one of the case structs, so a case converts where a DetectionEvent is expected.
  template <class C>
    requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, DetectionEvent>)
  DetectionEvent(C&& c) : value(std::forward<C>(c)) {}

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  // The case's values, or null for another case.
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  // The source the event is about, whatever its case.
  MeetingSource source() const {
    return std::visit([](const auto& event) { return event.source; }, value);
  }

  friend bool operator==(const DetectionEvent&, const DetectionEvent&) = default;
};

class DetectionEngine {
 public:
  virtual ~DetectionEngine() = default;

  // The detection events; the recording store reads one such stream for as long as
  // detection runs.
  virtual AsyncStream<DetectionEvent> events() = 0;
};

}  // namespace vorn
