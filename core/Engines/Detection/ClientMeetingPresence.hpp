#pragma once
// The verdict about one client in one snapshot: in a meeting (and whether it shares the
// screen), absent (no audio process of the client), or present (it has an audio process,
// but the snapshot shows no meeting). The state machine treats absent and present alike.

#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

struct ClientMeetingPresence {
  struct inMeeting {
    bool sharing = false;
    friend bool operator==(const inMeeting&, const inMeeting&) = default;
  };
  struct absent {
    friend bool operator==(const absent&, const absent&) = default;
  };
  struct present {
    friend bool operator==(const present&, const present&) = default;
  };

  using Case = std::variant<inMeeting, absent, present>;
  Case value;

  // From one of the case structs, so a case converts where a verdict is expected.
  template <class C>
    requires(std::is_constructible_v<Case, C&&> && !std::is_same_v<std::remove_cvref_t<C>, ClientMeetingPresence>)
  ClientMeetingPresence(C&& c) : value(std::forward<C>(c)) {}  // NOLINT: implicit by design

  template <class C>
  bool is() const { return std::holds_alternative<C>(value); }
  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  friend bool operator==(const ClientMeetingPresence&, const ClientMeetingPresence&) = default;
};

}  // namespace vorn
